import QtQuick
import Plenvik.Shell
import Plenvik.Content

// Lies over a site view and lets its link be dragged onto the bookmarks section: a white card
// with the logo and the title follows the pointer (keeping the grab offset) while the view
// stays behind at 0.4 opacity. Starting a drag or a right click turns bookmark editing on; a
// drop that nothing accepted turns it off. Without a link it does nothing.
Item {
    id: linkTile
    objectName: "draggableLinkTile"

    property string title: ""
    property string link: ""
    property string logo: ""
    readonly property bool dragging: handler.active
    readonly property var payload: ({"title": linkTile.title, "link": linkTile.link, "logo": linkTile.logo})

    enabled: linkTile.link.length > 0

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: BookmarkStore.setEditing(true)
    }

    property point dragStart: Qt.point(0, 0)

    DragHandler {
        id: handler
        target: null
        onTranslationChanged: {
            if (!handler.active)
                return
            card.x = linkTile.dragStart.x + handler.translation.x
            card.y = linkTile.dragStart.y + handler.translation.y
        }
        onActiveChanged: {
            if (handler.active) {
                const start = linkTile.mapToItem(null, 0, 0)
                const grab = handler.centroid.pressPosition
                linkTile.dragStart = start
                card.x = start.x
                card.y = start.y
                card.Drag.hotSpot.x = grab.x
                card.Drag.hotSpot.y = grab.y
                card.Drag.active = true
                BookmarkStore.setEditing(true)
            } else {
                const result = card.Drag.drop()
                card.Drag.active = false
                if (result === Qt.IgnoreAction)
                    BookmarkStore.setEditing(false)
            }
        }
    }

    Rectangle {
        id: card
        objectName: "linkDragImage"
        readonly property var payload: linkTile.payload
        parent: handler.active && linkTile.Window.contentItem ? linkTile.Window.contentItem : linkTile
        visible: handler.active
        z: 1000
        width: row.implicitWidth + 16
        height: row.implicitHeight + 12
        radius: 8
        color: "white"
        Drag.keys: ["plenvik-link"]
        Drag.source: card

        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 2
            z: -1
            radius: 8
            color: "#42000000"
        }
        Row {
            id: row
            x: 8
            y: 6
            spacing: 6
            SiteLogo {
                width: 24
                height: 24
                visible: linkTile.logo.length > 0
                logo: linkTile.logo
                progress: false
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: linkTile.title
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}

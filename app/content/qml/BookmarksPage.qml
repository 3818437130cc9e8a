import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The bookmarks section: a sideways strip of the user's bookmarks and the add tile. Link tiles
// dropped on it become bookmarks. Right click or press-and-hold starts the editing mode, in
// which a click on a bookmark (or its red badge) removes it and a click elsewhere on the
// section ends the editing.
Rectangle {
    id: section
    objectName: "bookmarksSection"
    implicitHeight: column.implicitHeight + 12
    implicitWidth: 300

    readonly property bool editing: BookmarkStore.editing
    readonly property bool hovered: drop.containsDrag
    readonly property color textColour: Theme.quorvane ? "white" : "black"

    color: section.hovered ? Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.08) : "transparent"
    border.width: 1.5
    border.color: section.hovered ? Theme.mainColour : "transparent"
    radius: 12
    Behavior on color { ColorAnimation { duration: 150 } }
    Behavior on border.color { ColorAnimation { duration: 150 } }

    // A newly shown section starts outside editing (after its first frame).
    Timer {
        interval: 0
        running: true
        onTriggered: BookmarkStore.setEditing(false)
    }

    // Gestures on the whole section (below the tiles).
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: if (section.editing) BookmarkStore.setEditing(false)
        onLongPressed: BookmarkStore.setEditing(true)
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: BookmarkStore.setEditing(true)
    }

    DropArea {
        id: drop
        objectName: "bookmarksDropArea"
        anchors.fill: parent
        keys: ["plenvik-link"]
        onDropped: function(event) {
            SiteActions.dropLink(event.source.payload)
            event.accept(Qt.CopyAction)
        }
    }

    Column {
        id: column
        x: 6
        y: 6
        width: section.width - 12
        spacing: 6

        Text {
            objectName: "bookmarksTitle"
            text: LocaleModel.language ? LocaleModel.text("bookmark_title") : ""
            color: section.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
        }
        ListView {
            id: strip
            objectName: "bookmarksStrip"
            width: column.width
            height: 70
            orientation: ListView.Horizontal
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: BookmarkStore.bookmarks.length + 1
            // qmllint disable unqualified
            delegate: Item {
                id: cell
                required property int index
                readonly property bool addTile: cell.index === BookmarkStore.bookmarks.length
                readonly property var bookmark: cell.addTile ? ({}) : BookmarkStore.bookmarks[cell.index]
                width: 70
                height: 70
                IconTile {
                    objectName: cell.addTile ? "bookmarkAddTile" : "bookmarkTile" + cell.index
                    y: 8
                    width: 60
                    icon: cell.addTile ? 0xEE3F : 0
                    label: LocaleModel.language ? LocaleModel.text(cell.addTile ? "bookmark_popup_add" : (cell.bookmark.title || "")) : ""
                    image: cell.addTile ? "" : (cell.bookmark.logo || "")
                    loading: !cell.addTile && BookmarkStore.pendingLinks.indexOf(cell.bookmark.link || "") >= 0
                    action: function() {
                        if (cell.addTile) {
                            if (!section.editing)
                                SiteActions.openAddDialog()
                        } else if (section.editing) {
                            BookmarkStore.removeAt(cell.index)
                        } else {
                            SiteActions.openBookmark(cell.bookmark.link || "", cell.bookmark.title || "")
                        }
                    }
                }
                Rectangle {
                    objectName: "bookmarkRemoveBadge" + cell.index
                    visible: section.editing && !cell.addTile
                    x: 60 - width + 3
                    y: 8 - 5
                    width: 15
                    height: 15
                    radius: 7.5
                    color: "#F44336"
                    MaterialIcon { anchors.centerIn: parent; named: 0xE516; size: 14; color: "white" }
                    TapHandler { onTapped: BookmarkStore.removeAt(cell.index) }
                }
            }
            // qmllint enable unqualified
            WheelHandler {
                acceptedDevices: PointerDevice.Mouse
                orientation: Qt.Vertical
                property: ""
                onWheel: function(event) {
                    const most = Math.max(0, strip.contentWidth - strip.width)
                    strip.contentX = Math.max(0, Math.min(most, strip.contentX - event.angleDelta.y / 2))
                }
            }
        }
    }
}

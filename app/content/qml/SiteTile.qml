import QtQuick
import Plenvik.Shell
import Plenvik.Content

// A featured site: its logo over its centred title, `tileWidth` wide. A click opens it; while
// bookmark editing is on it adds or removes the bookmark instead, and a badge at the corner
// shows which. It can be dragged onto the bookmarks section.
Item {
    id: tile
    objectName: "siteTile"
    property var site: ({})
    property real tileWidth: 60

    readonly property string link: tile.site.field_links || ""
    readonly property string logo: tile.site.field_logo || ""
    readonly property string title: tile.site.title || ""
    readonly property bool editing: BookmarkStore.editing
    readonly property bool bookmarked: BookmarkStore.bookmarks.length >= 0 && BookmarkStore.containsLink(tile.link)

    width: tile.tileWidth
    implicitHeight: column.implicitHeight
    opacity: drag.dragging ? 0.4 : 1

    TapHandler {
        onTapped: {
            if (tile.link.length === 0)
                return
            if (tile.editing)
                SiteActions.toggleBookmark(tile.link, tile.logo, tile.title)
            else
                SiteActions.openSite(tile.link, tile.title)
        }
    }
    Column {
        id: column
        width: tile.tileWidth
        spacing: 5
        SiteLogo {
            width: tile.tileWidth
            height: 40
            logo: tile.logo
        }
        Text {
            objectName: "siteTileTitle"
            width: tile.tileWidth
            text: tile.title
            color: Theme.quorvane ? "white" : "black"
            font.family: Theme.fontFamily
            font.pixelSize: Math.max(1, 0.18 * tile.tileWidth)
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }
    Rectangle {
        objectName: "siteTileBadge"
        visible: tile.editing && tile.link.length > 0
        x: tile.tileWidth - width + 3
        y: -5
        width: 15
        height: 15
        radius: 7.5
        color: tile.bookmarked ? "#4CAF50" : "#FF9800"
        MaterialIcon { anchors.centerIn: parent; named: tile.bookmarked ? 0xE156 : 0xE047; size: 14; color: "white" }
    }
    DraggableLinkTile {
        id: drag
        anchors.fill: parent
        title: tile.title
        link: tile.link
        logo: tile.logo
    }
}

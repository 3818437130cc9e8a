import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Content

// One site of a category: its logo, its title and its HTML description, a divider below. A
// click opens it; while bookmark editing is on it adds or removes the bookmark instead (and a
// button at the end shows which). It can be dragged onto the bookmarks section.
Item {
    id: row
    objectName: "siteRow"
    property var site: ({})

    readonly property string link: row.site.field_links || ""
    readonly property string logo: row.site.field_logo || ""
    readonly property string title: row.site.title || ""
    readonly property bool editing: BookmarkStore.editing
    readonly property bool bookmarked: BookmarkStore.bookmarks.length >= 0 && BookmarkStore.containsLink(row.link)
    readonly property string htmlView: AppRouter.viewSource("HtmlContent")

    implicitHeight: Math.max(50, texts.implicitHeight + 10) + 2
    opacity: drag.dragging ? 0.4 : 1

    function click() {
        if (row.link.length === 0)
            return
        if (row.editing)
            SiteActions.toggleBookmark(row.link, row.logo, row.title)
        else
            SiteActions.openSite(row.link, row.title)
    }

    TapHandler { onTapped: row.click() }

    SiteLogo {
        id: logoBox
        x: 0
        y: 5
        width: 50
        height: 40
        logo: row.logo
    }
    Column {
        id: texts
        x: 55
        y: 5
        width: row.width - x - (toggle.visible ? toggle.width : 0)
        Text {
            objectName: "siteRowTitle"
            width: texts.width
            text: row.title
            color: Theme.quorvane ? "white" : "black"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: true
            elide: Text.ElideRight
        }
        Loader {
            width: texts.width
            active: row.htmlView.length > 0 && (row.site.body || "").length > 0
            Component.onCompleted: {
                if (active)
                    setSource(row.htmlView, {
                        "html": row.site.body,
                        "shrinkWrap": true,
                        "styles": {"body": {"color": Theme.quorvane ? "#BFFFFFFF" : "#BF000000", "margin": 0, "fontSize": 10},
                                   "p": {"margin": 0}}
                    })
            }
        }
    }
    ToolButton {
        id: toggle
        objectName: "siteRowBookmark"
        visible: row.editing && row.link.length > 0
        anchors.right: parent.right
        anchors.verticalCenter: logoBox.verticalCenter
        width: 32
        height: 32
        contentItem: MaterialIcon {
            named: row.bookmarked ? 0xE159 : 0xE050
            size: 20
            color: row.bookmarked ? "#4CAF50" : "#FF9800"
        }
        background: Item {}
        onClicked: SiteActions.toggleBookmark(row.link, row.logo, row.title)
    }
    Rectangle {
        anchors.bottom: parent.bottom
        x: 58
        width: row.width - 58 - 3
        height: 2
        color: Qt.rgba(0.62, 0.62, 0.62, 0.4)
    }
    DraggableLinkTile {
        id: drag
        anchors.fill: parent
        title: row.title
        link: row.link
        logo: row.logo
    }
}

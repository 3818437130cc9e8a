import QtQuick
import Plenvik.Shell
import Plenvik.Content

// The top of the popular-sites panel as the theme has it: the default theme shows the address
// bar (remote "search_bar_status") above the bookmarks section, the others only the bookmarks
// section (their address bar is on the home screen); the section and its divider follow the
// remote "bookmark_section_status". Absent settings count as on.
Column {
    id: header
    objectName: "sitesPanelHeader"
    readonly property bool showsAddressBar: Theme.quorvane && SiteActions.remoteFlag("search_bar_status")
    readonly property bool showsBookmarks: SiteActions.remoteFlag("bookmark_section_status")
    spacing: 6

    AddressBar {
        objectName: "panelAddressBar"
        visible: header.showsAddressBar
        width: header.width
        height: visible ? implicitHeight : 0
    }
    BookmarksPage {
        objectName: "panelBookmarks"
        visible: header.showsBookmarks
        width: header.width
        height: visible ? implicitHeight : 0
    }
    Item {
        visible: header.showsBookmarks
        width: header.width
        height: 10
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 2
            color: Qt.rgba(0.62, 0.62, 0.62, 0.4)
        }
    }
}

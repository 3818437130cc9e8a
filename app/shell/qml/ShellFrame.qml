import QtQuick
import Plenvik.Shell

// The shell route: the pages of the shell navigator and, in the Tivara family of themes, the
// bottom navigation bar below them (the view "navigationBar" that the screens register).
Item {
    id: shellFrame
    objectName: "shellFrame"

    readonly property string barSource: Theme.tivaraFamily ? AppRouter.viewSource("navigationBar") : ""

    NavigatorView {
        objectName: "shellNavigator"
        anchors.top: parent.top
        anchors.bottom: navigationBar.top
        width: parent.width
        navigator: AppRouter.shellNavigator
    }

    Loader {
        id: navigationBar
        objectName: "navigationBarHolder"
        anchors.bottom: parent.bottom
        width: parent.width
        // Without the bar (a switch to Quorvane) it takes no room: a Loader keeps the size of
        // the item it unloaded.
        height: navigationBar.active ? navigationBar.implicitHeight : 0
        active: shellFrame.barSource.length > 0
        source: shellFrame.barSource
    }
}

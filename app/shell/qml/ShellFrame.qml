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
        // Without the bar (a switch to Quorvane) the pages reach the bottom: the holder keeps
        // the size of the bar it unloaded.
        anchors.bottom: navigationBar.active ? navigationBar.top : parent.bottom
        width: parent.width
        navigator: AppRouter.shellNavigator
    }

    Loader {
        id: navigationBar
        objectName: "navigationBarHolder"
        anchors.bottom: parent.bottom
        width: parent.width
        active: shellFrame.barSource.length > 0
        source: shellFrame.barSource
    }
}

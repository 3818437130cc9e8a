import QtQuick
import Plenvik.Shell

// The shell route: the pages of the shell navigator.
Item {
    id: shellFrame
    objectName: "shellFrame"

    NavigatorView {
        objectName: "shellNavigator"
        anchors.fill: parent
        navigator: AppRouter.shellNavigator
    }
}

import QtQuick
import Plenvik.Shell

// The root view: the theme's background over the whole window and the root navigator (the
// start-up screen or the shell, and every dialog above them).
Item {
    id: root
    objectName: "appRoot"

    AppRootState {
        id: rootState
        view: root
    }

    BackgroundBox {
        anchors.fill: parent
        colour: Theme.backgroundColour
        stops: Theme.backgroundGradient
    }

    NavigatorView {
        objectName: "rootNavigator"
        anchors.fill: parent
        navigator: AppRouter.rootNavigator
    }
}

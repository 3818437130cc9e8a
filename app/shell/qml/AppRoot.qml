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

    // The overlay: pop-up ads and feature tours over every page and dialog. Each view gets its
    // entry as `overlayEntry`.
    Repeater {
        objectName: "overlayLayer"
        model: Overlay
        delegate: Loader {
            id: overlayView
            required property OverlayEntry entry
            anchors.fill: parent
            focus: true
            Component.onCompleted: {
                const properties = Object.assign({}, overlayView.entry.properties)
                properties.overlayEntry = overlayView.entry
                overlayView.setSource(overlayView.entry.source, properties)
            }
        }
    }

    // The app-wide snack bar, over every page and dialog.
    Rectangle {
        objectName: "snackBar"
        visible: SnackBar.text.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: snackText.implicitHeight + 24
        radius: 4
        color: SnackBar.colour
        Text {
            id: snackText
            objectName: "snackBarText"
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            text: SnackBar.text
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        MouseArea {
            anchors.fill: parent
            onClicked: SnackBar.hide()
        }
    }
}

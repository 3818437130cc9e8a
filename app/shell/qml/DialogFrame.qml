import QtQuick
import Plenvik.Shell

// A modal dialog: a barrier over everything below and the dialog's content in the middle,
// with an outer margin of 40 left and right and 24 top and bottom (at most 400 wide on a large
// screen).
FocusScope {
    id: frame
    property RouteEntry entry: null

    anchors.fill: parent
    focus: true
    Component.onCompleted: frame.forceActiveFocus()

    Rectangle {
        anchors.fill: parent
        color: "#8A000000"
    }

    MouseArea {
        objectName: "dialogBarrier"
        anchors.fill: parent
        onClicked: {
            if (frame.entry && frame.entry.barrierDismissible && frame.entry.current)
                AppRouter.closeDialog()
        }
    }

    Loader {
        id: content
        anchors.centerIn: parent
        width: Shell.largeScreen() ? Math.min(400, frame.width - 80) : frame.width - 80
        height: Math.min(content.implicitHeight, frame.height - 48)
        Component.onCompleted: {
            if (frame.entry)
                content.setSource(frame.entry.pageUrl, frame.entry.pageProperties)
        }
    }

    Keys.onEscapePressed: function(event) {
        event.accepted = true
        if (frame.entry && !frame.entry.refusesBack && frame.entry.current)
            AppRouter.closeDialog()
    }
}

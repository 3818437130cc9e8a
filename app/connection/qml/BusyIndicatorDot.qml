import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The selector's leading circle without a choice: a spinner while a region test runs, else the
// nodes icon on a light grey circle.
Item {
    id: dot
    property bool busy: false
    width: 30
    height: 30
    BusyIndicator {
        anchors.fill: parent
        visible: dot.busy
        running: dot.busy && RootStatus.animationsEnabled
    }
    Rectangle {
        anchors.fill: parent
        visible: !dot.busy
        radius: width / 2
        color: "#E0E0E0"
        MaterialIcon {
            anchors.centerIn: parent
            named: 0xE3AC
            size: 18
            color: "black"
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The shared progress button: the label, or a busy indicator while its action runs (a press
// meanwhile is ignored). The label fades out and the indicator in, and back when it ends.
AppButton {
    id: button
    property bool busy: false
    styleName: "primary"
    bold: true
    onClicked: if (!button.busy) button.activated()
    signal activated()

    contentItem: Item {
        implicitHeight: 24
        implicitWidth: 120
        Text {
            anchors.fill: parent
            text: button.text
            color: button.look.foreground
            font.family: Theme.fontFamily
            font.pixelSize: button.fontSize
            font.bold: button.bold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            opacity: button.busy ? 0 : 1
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
        BusyIndicator {
            objectName: "actionButtonBusy"
            anchors.centerIn: parent
            width: 24
            height: 24
            running: button.busy
            visible: button.busy
        }
    }
}

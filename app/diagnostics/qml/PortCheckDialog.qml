import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The local port check's result: the title, the port lines in a monospace font (selectable)
// and "Close". Dark with white text under the default theme, light with black text otherwise.
Rectangle {
    id: dialog
    objectName: "portCheckDialog"

    property string resultText: ""
    readonly property color foreground: Theme.quorvane ? "white" : "black"

    color: Theme.quorvane ? "#1F3044" : "white"
    radius: 12
    implicitWidth: 320
    implicitHeight: column.implicitHeight + 40

    Column {
        id: column
        x: 20
        y: 20
        width: dialog.width - 40
        spacing: 14

        Text {
            objectName: "portCheckTitle"
            text: "Port check (127.0.0.1)"
            color: dialog.foreground
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
        TextEdit {
            objectName: "portCheckText"
            width: column.width
            readOnly: true
            selectByMouse: true
            text: dialog.resultText
            color: dialog.foreground
            font.family: "monospace"
            font.pixelSize: 13
            wrapMode: TextEdit.Wrap
        }
        Item {
            width: column.width
            height: close.implicitHeight
            Button {
                id: close
                objectName: "portCheckClose"
                anchors.right: parent.right
                flat: true
                onClicked: AppRouter.closeDialog()
                contentItem: Text {
                    text: "Close"
                    color: Theme.mainColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                background: Item {}
            }
        }
    }
}

import QtQuick
import Plenvik.Shell

// A prompt of the home screen's actions: the notice icon, a title, a message, a main button
// (closes with true) and an optional second control (closes with its result text).
Rectangle {
    id: dialog
    objectName: "homeChoiceDialog"

    property string title: ""
    property string message: ""
    property color titleColour: Theme.mainColour
    property string primaryLabel: ""
    property string secondaryLabel: ""
    property string secondaryResult: ""

    color: "white"
    radius: 8
    implicitHeight: column.implicitHeight + 40

    Column {
        id: column
        x: 20
        y: 20
        width: dialog.width - 40
        spacing: 14

        NoticeIcon { anchors.horizontalCenter: parent.horizontalCenter }
        Text {
            objectName: "homeChoiceTitle"
            width: column.width
            text: dialog.title
            color: dialog.titleColour
            font.family: Theme.fontFamily
            font.pixelSize: 22
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "homeChoiceMessage"
            width: column.width
            text: dialog.message
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        AppButton {
            objectName: "homeChoicePrimary"
            width: column.width
            styleName: "primary"
            text: dialog.primaryLabel
            onClicked: AppRouter.closeDialog(true)
        }
        AppButton {
            objectName: "homeChoiceSecondary"
            width: column.width
            visible: dialog.secondaryLabel.length > 0
            styleName: "outlined"
            text: dialog.secondaryLabel
            onClicked: AppRouter.closeDialog(dialog.secondaryResult)
        }
    }
}

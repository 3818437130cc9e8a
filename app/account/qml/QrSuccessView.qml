import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The success view of the QR pages: the check icon, "qr_login_success", a description and the
// "completed" button.
Column {
    id: view
    property string description: ""
    signal completed()
    spacing: 14
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    Item { width: 1; height: 40 }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        // Material Icons "check_circle".
        text: String.fromCharCode(0xE86C)
        font.family: Icons.family
        font.pixelSize: 90
        color: Theme.mainColour
    }
    Text {
        width: view.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.t("qr_login_success")
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 22
        font.bold: true
    }
    Text {
        objectName: "qrSuccessDescription"
        width: view.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: view.description
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }
    AppButton {
        objectName: "qrSuccessCompleted"
        anchors.horizontalCenter: parent.horizontalCenter
        styleName: "primary"
        implicitWidth: Math.max(160, implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: 50
        text: view.t("completed")
        onClicked: view.completed()
    }
}

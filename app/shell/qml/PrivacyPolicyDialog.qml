import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The privacy-policy consent: the policy text (HTML when it looks like HTML, else plain black
// text) and one button, the agree button. The router shows it so that neither the back action,
// the escape key nor a tap outside closes it.
ConfirmListDialog {
    id: consent
    objectName: "privacyPolicyDialog"

    property string policyText: ""
    property bool html: false

    showCancel: false

    Text {
        objectName: "privacyPolicyText"
        width: parent ? parent.width : 0
        text: consent.policyText
        textFormat: consent.html ? Text.RichText : Text.PlainText
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }
}

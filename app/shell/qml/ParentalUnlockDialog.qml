import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell

// Turns the parental lock off once the account password is verified: the message, the
// signed-in name, the password field with its eye control, the error line and, while the check
// runs, a thin progress bar. The unlock button keeps the dialog open; success closes it.
ConfirmListDialog {
    id: dialog
    objectName: "parentalUnlockDialog"

    // "unlock" turns the parental lock off; "confirm" only checks the password for another
    // change, under its own texts.
    property string purpose: "unlock"
    property string titleKey: "parental_lock_disable_title"
    property string messageKey: "parental_lock_disable_msg"
    property string confirmKey: "parental_lock_unlock_btn"
    readonly property ParentalUnlockDialogState unlockState: ParentalUnlockDialogState {
        purpose: dialog.purpose
    }

    title: LocaleModel.language ? LocaleModel.text(dialog.titleKey) : ""
    confirmLabel: LocaleModel.language ? LocaleModel.text(dialog.confirmKey) : ""
    confirmColour: dialog.unlockState.busy ? "#9E9E9E" : Theme.mainColour
    confirmCheck: function() { dialog.unlockState.submit(); return false }

    Text {
        width: parent.width
        text: LocaleModel.language ? LocaleModel.text(dialog.messageKey) : ""
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 8; visible: dialog.unlockState.displayName.length > 0 }
    Text {
        objectName: "unlockDisplayName"
        visible: dialog.unlockState.displayName.length > 0
        width: parent.width
        text: dialog.unlockState.displayName
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
    }
    Item { width: 1; height: 10 }
    AppTextField {
        id: passwordField
        objectName: "unlockPasswordField"
        width: parent.width
        hint: LocaleModel.language ? LocaleModel.text("password") : ""
        text: dialog.unlockState.password
        input.echoMode: dialog.unlockState.passwordVisible ? TextInput.Normal : TextInput.Password
        input.passwordCharacter: "•"
        input.onTextEdited: dialog.unlockState.password = passwordField.text
        input.onAccepted: dialog.unlockState.submit()
        suffixIcon: Component {
            Text {
                objectName: "unlockPasswordVisibility"
                // qmllint disable unqualified
                text: String.fromCharCode(dialog.unlockState.passwordVisible ? 0xE8F4 : 0xE8F5)
                // qmllint enable unqualified
                font.family: Icons.family
                font.pixelSize: 22
                color: "#555555"
                TapHandler {
                    // qmllint disable unqualified
                    onTapped: dialog.unlockState.togglePasswordVisible()
                    // qmllint enable unqualified
                }
            }
        }
    }
    Item { width: 1; height: 5 }
    Text {
        objectName: "unlockErrorText"
        visible: dialog.unlockState.errorText.length > 0
        width: parent.width
        text: dialog.unlockState.errorText
        color: "#F44336"
        font.family: Theme.fontFamily
        font.pixelSize: 14
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 5; visible: dialog.unlockState.busy }
    ProgressBar {
        objectName: "unlockProgress"
        visible: dialog.unlockState.busy
        width: parent.width
        height: 3
        indeterminate: true
    }
}

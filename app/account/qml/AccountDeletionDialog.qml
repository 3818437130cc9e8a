import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// Asks for the confirmation word before the account is deleted: the title, the message and the
// instruction (each left out when its text is missing), the word field and, for text that does
// not match, the error line. "delete" is red and closes the dialog with true only while the
// word matches; it is grey and does nothing otherwise.
ConfirmListDialog {
    id: dialog
    objectName: "accountDeletionDialog"

    readonly property AccountDeletionDialogState deletionState: AccountDeletionDialogState {}
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : "" }
    function optional(key) {
        const text = dialog.t(key)
        return text === key ? "" : text
    }
    readonly property string message: dialog.optional("acc_deletion_msg")
    readonly property string instruction: dialog.optional("confirm_delete_account_instruction")

    title: dialog.t("acc_deletion_title")
    confirmLabel: dialog.t("delete")
    confirmColour: dialog.deletionState.matches ? "#F44336" : "#9E9E9E"
    showCancel: true
    confirmCheck: function() { return dialog.deletionState.matches }

    Text {
        objectName: "deletionMessage"
        visible: dialog.message.length > 0
        width: parent.width
        text: dialog.message
        textFormat: dialog.deletionState.looksLikeHtml(dialog.message) ? Text.StyledText : Text.PlainText
        lineHeight: 1.15
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 10; visible: dialog.message.length > 0 }
    Text {
        objectName: "deletionInstruction"
        visible: dialog.instruction.length > 0
        width: parent.width
        text: dialog.instruction
        textFormat: dialog.deletionState.looksLikeHtml(dialog.instruction) ? Text.StyledText : Text.PlainText
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 10; visible: dialog.instruction.length > 0 }
    Rectangle {
        width: parent.width
        height: 44
        color: "white"
        radius: 4
        border.width: 1
        border.color: "black"
        TextInput {
            id: field
            objectName: "delete_confirmation_field"
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            verticalAlignment: TextInput.AlignVCenter
            clip: true
            focus: true
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 16
            EnterKey.type: Qt.EnterKeyDone
            text: dialog.deletionState.typed
            onTextEdited: dialog.deletionState.typed = field.text
            onAccepted: dialog.confirm()
        }
    }
    Item { width: 1; height: 6 }
    Text {
        objectName: "deletionError"
        visible: dialog.deletionState.showsError
        width: parent.width
        text: dialog.t("confirm_delete_account_error_msg")
        color: "#F44336"
        font.family: Theme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
}

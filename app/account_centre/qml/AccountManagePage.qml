import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account
import Plenvik.AccountCentre

// The account-manage page (route "accountManage"): the e-mail, phone and password forms, each a
// card that shows the current value and opens its editor with "update". The e-mail and the
// phone change with a code sent to the new contact and the account password; the password with
// the current one and the new one.
PageScaffold {
    id: page
    objectName: "accountManagePage"
    titleText: page.t("account_manage_title")

    readonly property AccountManagePageState pageState: AccountManagePageState {}
    // The forms' states (app/account); held as plain values, since their types come from
    // another module.
    readonly property var emailForm: EmailChangePageState {}
    readonly property var phoneForm: PhoneChangePageState {}
    readonly property var passwordForm: PasswordChangePageState {}

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    function first(keys) { return LocaleModel.language ? LocaleModel.textFirst(keys) : keys[0] }

    // qmllint disable unqualified
    // One form's card: the title and the "update"/"cancel" button, the current value, the
    // editor while it is open, the description.
    component FormCard: Rectangle {
        id: formCard
        property string title: ""
        property string value: ""
        property string description: ""
        property bool editing: false
        signal toggled()
        default property alias editor: editorColumn.data
        width: parent ? parent.width : 0
        height: cardColumn.implicitHeight + 40
        radius: 12
        color: Theme.quorvane ? "#1B2A41" : "white"
        border.width: Theme.quorvane ? 0 : 1
        border.color: Qt.rgba(0, 0, 0, 0.08)
        readonly property color textColour: Theme.quorvane ? "white" : "black"
        Column {
            id: cardColumn
            x: 20
            y: 20
            width: formCard.width - 40
            Item {
                width: parent.width
                height: Math.max(40, headerButton.height)
                Text {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: formCard.title
                    color: formCard.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                AbstractButton {
                    id: headerButton
                    objectName: "formHeaderButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: Math.max(50, headerButton.contentItem.implicitWidth + 16)
                    implicitHeight: 40
                    activeFocusOnTab: true
                    onClicked: formCard.toggled()
                    Keys.onReturnPressed: formCard.toggled()
                    Keys.onEnterPressed: formCard.toggled()
                    background: Rectangle {
                        radius: Theme.tivaraFamily ? 8 : 4
                        color: headerButton.activeFocus ? Theme.focusColour
                               : (headerButton.down ? Qt.rgba(0, 0, 0, 0.08) : "transparent")
                    }
                    contentItem: Text {
                        text: page.t(formCard.editing ? "cancel" : "update")
                        color: Theme.linkColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
            Item { width: 1; height: 5 }
            Text {
                objectName: "formCurrentValue"
                width: parent.width
                text: formCard.value
                color: formCard.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            Item { width: 1; height: 20 }
            Column {
                id: editorColumn
                width: parent.width
                visible: formCard.editing
                spacing: 20
            }
            Item { width: 1; height: formCard.editing ? 20 : 0 }
            Text {
                width: parent.width
                text: formCard.description
                color: formCard.textColour
                opacity: 0.7
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
    }

    // The account-password row of the contact forms.
    component PasswordRow: AppTextField {
        id: passwordRow
        property var form: null
        signal submitted()
        objectName: "password_field"
        hint: page.t("placeholder_pass")
        text: passwordRow.form ? passwordRow.form.password : ""
        input.echoMode: passwordRow.form && passwordRow.form.passwordVisible ? TextInput.Normal : TextInput.Password
        input.passwordCharacter: "•"
        input.onTextEdited: passwordRow.form.password = passwordRow.text
        input.onAccepted: passwordRow.submitted()
        suffixIcon: Component {
            Text {
                objectName: "passwordVisibilityButton"
                // Material Icons "visibility" and "visibility_off".
                text: String.fromCharCode(passwordRow.form && passwordRow.form.passwordVisible ? 0xE8F4 : 0xE8F5)
                font.family: Icons.family
                font.pixelSize: 22
                color: "#555555"
                ToolTip.text: page.t("password_visiblility_toggle")
                TapHandler { onTapped: passwordRow.form.passwordVisible = !passwordRow.form.passwordVisible }
            }
        }
    }

    // The code part of the contact forms: the "code_send" button, or once a code went out the
    // code row with the resend countdown and the "confirm_change" button.
    component CodePart: Column {
        id: codePart
        property var form: null
        property alias codeInput: codeField.input
        spacing: 15
        ActionButton {
            objectName: "code_send_button"
            visible: codePart.form && !codePart.form.codeSent
            fullWidth: codePart.width
            fontSize: 16
            text: page.t("code_send")
            busy: codePart.form ? codePart.form.busy : false
            onActivated: codePart.form.sendCode()
            Keys.onReturnPressed: codePart.form.sendCode()
            Keys.onEnterPressed: codePart.form.sendCode()
        }
        Column {
            visible: codePart.form && codePart.form.codeSent
            width: codePart.width
            spacing: 7
            AppTextField {
                id: codeField
                objectName: "verification_code_field"
                width: parent.width
                hint: page.first(["placeholder_verification_code", "verification_code"])
                text: codePart.form ? codePart.form.code : ""
                input.inputMethodHints: Qt.ImhDigitsOnly
                input.onTextEdited: {
                    codePart.form.code = codeField.text
                    if (codeField.text !== codePart.form.code) codeField.text = codePart.form.code
                }
                input.onAccepted: codePart.form.submit()
            }
            Row {
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.t("code_not_receive")
                    color: Theme.quorvane ? "white" : "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                AbstractButton {
                    id: resend
                    objectName: "code_resend_button"
                    enabled: codePart.form && codePart.form.canResend
                    implicitWidth: resend.contentItem.implicitWidth + 8
                    implicitHeight: 32
                    onClicked: codePart.form.sendCode()
                    contentItem: Text {
                        text: codePart.form ? codePart.form.resendLabel : ""
                        color: resend.enabled ? Theme.linkColour : "#9E9E9E"
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Item {}
                }
            }
        }
        ActionButton {
            objectName: "confirm_change_button"
            visible: codePart.form && codePart.form.codeSent
            fullWidth: codePart.width
            fontSize: 16
            text: page.t("confirm_change")
            busy: codePart.form ? codePart.form.busy : false
            onActivated: codePart.form.submit()
            Keys.onReturnPressed: codePart.form.submit()
            Keys.onEnterPressed: codePart.form.submit()
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: forms.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: forms
            x: 20
            y: 20
            width: scroll.width - 40
            spacing: 30

            FormCard {
                id: emailCard
                objectName: "emailChangeForm"
                title: page.first(["email_address", "email"])
                value: page.emailForm.currentValue
                description: page.t("email_edit_desc")
                editing: page.emailForm.editing
                onToggled: page.emailForm.toggleEditor()

                Connections {
                    target: page.emailForm
                    function onEditorOpened() { emailField.input.forceActiveFocus() }
                    function onCodeFieldFocusRequested() { emailCode.codeInput.forceActiveFocus() }
                }
                EmailSuggestField {
                    id: emailField
                    objectName: "email_field"
                    width: emailCard.width - 40
                    hint: page.first(["placeholder_email_new", "placeholder_email"])
                    form: page.emailForm
                    value: page.emailForm.newContact
                    errorText: page.emailForm.contactError
                    onEdited: (text) => { page.emailForm.newContact = text }
                    onSubmittedOn: confirmField.input.forceActiveFocus()
                }
                EmailSuggestField {
                    id: confirmField
                    objectName: "email_field"
                    width: emailCard.width - 40
                    hint: page.first(["placeholder_email_new_confirm", "placeholder_email_confirm"])
                    form: page.emailForm
                    value: page.emailForm.confirmation
                    errorText: page.emailForm.confirmationError
                    onEdited: (text) => { page.emailForm.confirmation = text }
                    onSubmittedOn: emailPassword.input.forceActiveFocus()
                }
                PasswordRow {
                    id: emailPassword
                    width: emailCard.width - 40
                    form: page.emailForm
                    onSubmitted: {
                        if (!page.emailForm.codeSent) page.emailForm.sendCode()
                        else emailCode.codeInput.forceActiveFocus()
                    }
                }
                CodePart {
                    id: emailCode
                    width: emailCard.width - 40
                    form: page.emailForm
                }
            }

            FormCard {
                id: phoneCard
                objectName: "phoneChangeForm"
                title: page.t("phone_number")
                value: page.phoneForm.currentValue
                description: page.t("phone_edit_desc")
                editing: page.phoneForm.editing
                onToggled: page.phoneForm.toggleEditor()

                Connections {
                    target: page.phoneForm
                    function onEditorOpened() { phoneInput.input.forceActiveFocus() }
                    function onCodeFieldFocusRequested() { phoneCode.codeInput.forceActiveFocus() }
                }
                PhoneNumberInput {
                    id: phoneInput
                    objectName: "phoneChangeInput"
                    width: phoneCard.width - 40
                    pageState: page.phoneForm
                    hint: page.first(["placeholder_phone_new", "placeholder_phone"])
                    onSubmitted: phonePassword.input.forceActiveFocus()
                }
                PasswordRow {
                    id: phonePassword
                    width: phoneCard.width - 40
                    form: page.phoneForm
                    onSubmitted: {
                        if (!page.phoneForm.codeSent) page.phoneForm.sendCode()
                        else phoneCode.codeInput.forceActiveFocus()
                    }
                }
                CodePart {
                    id: phoneCode
                    width: phoneCard.width - 40
                    form: page.phoneForm
                }
            }

            FormCard {
                id: passwordCard
                objectName: "passwordChangeForm"
                title: page.t("password")
                value: "***********"
                description: page.t("pass_edit_desc")
                editing: page.passwordForm.editing
                onToggled: page.passwordForm.toggleEditor()

                Connections {
                    target: page.passwordForm
                    function onEditorOpened() { currentPassword.input.forceActiveFocus() }
                }
                // The account's current password first: the change goes out only after the
                // account-password check accepted it.
                AppTextField {
                    id: currentPassword
                    objectName: "password_field"
                    width: passwordCard.width - 40
                    hint: page.t("placeholder_pass")
                    text: page.passwordForm.currentPassword
                    input.echoMode: page.passwordForm.passwordVisible ? TextInput.Normal : TextInput.Password
                    input.passwordCharacter: "•"
                    input.onTextEdited: page.passwordForm.currentPassword = currentPassword.text
                    input.onAccepted: newPassword.input.forceActiveFocus()
                }
                AppTextField {
                    id: newPassword
                    objectName: "new_password_field"
                    width: passwordCard.width - 40
                    hint: page.first(["placeholder_pass_new", "placeholder_pass_pass_set", "placeholder_pass"])
                    text: page.passwordForm.newPassword
                    input.echoMode: page.passwordForm.passwordVisible ? TextInput.Normal : TextInput.Password
                    input.passwordCharacter: "•"
                    input.onTextEdited: page.passwordForm.newPassword = newPassword.text
                    input.onAccepted: page.passwordForm.submit()
                    suffixIcon: Component {
                        Text {
                            objectName: "passwordVisibilityButton"
                            text: String.fromCharCode(page.passwordForm.passwordVisible ? 0xE8F4 : 0xE8F5)
                            font.family: Icons.family
                            font.pixelSize: 22
                            color: "#555555"
                            TapHandler { onTapped: page.passwordForm.passwordVisible = !page.passwordForm.passwordVisible }
                        }
                    }
                }
                ActionButton {
                    objectName: "confirm_change_button"
                    fullWidth: passwordCard.width - 40
                    fontSize: 16
                    text: page.t("confirm_change")
                    busy: page.passwordForm.busy
                    onActivated: page.passwordForm.submit()
                    Keys.onReturnPressed: page.passwordForm.submit()
                    Keys.onEnterPressed: page.passwordForm.submit()
                }
            }
        }
    }
    // qmllint enable unqualified
}

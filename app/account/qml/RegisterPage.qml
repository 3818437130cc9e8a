import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The register and password-set page (route "register"): the fixed account, the password, the
// verification code (a picture code's text for a user name), the resend control, the referral
// code and newsletter box of a sign-up, and the submit button. The logic is RegisterPageState's.
PageScaffold {
    id: page
    objectName: "registerPage"
    property string type: "register"
    property string accType: ""
    property string name: ""
    property string username: ""
    property string prev: "register"
    property var phone: undefined
    property string code: ""
    property string referral: ""
    property var sub: undefined
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property RegisterPageState state: RegisterPageState {
        id: pageState
        type: page.type
        accType: page.accType
        name: page.name
        username: page.username
        prev: page.prev
        phone: page.phone
        code: page.code
        referral: page.referral
        sub: page.sub
    }

    component FieldLabel: Text {
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 18
        font.bold: true
    }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: form.height + 20
        clip: true

        Column {
            id: form
            x: 30
            y: 10
            width: page.width - 60
            spacing: 12

            Image {
                objectName: "registerLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                height: 100
                fillMode: Image.PreserveAspectFit
                visible: pageState.logo.length > 0
                source: pageState.logo.length > 0 ? "qrc:/" + pageState.logo : ""
            }

            Text {
                objectName: "registerTitle"
                width: form.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: pageState.title
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }

            FieldLabel { objectName: "registerAccountLabel"; text: pageState.accountLabel }

            PhoneNumberInput {
                objectName: "registerPhoneInput"
                visible: pageState.method === "phone"
                enabled: false
                width: form.width
                pageState: pageState
                hint: pageState.accountHint
            }
            AppTextField {
                objectName: "email_field"
                visible: pageState.method === "email"
                width: form.width
                greyed: true
                hint: pageState.accountHint
                text: pageState.emailText
                input.readOnly: true
            }
            AppTextField {
                objectName: "username_field"
                visible: pageState.method === "username"
                width: form.width
                greyed: true
                hint: pageState.accountHint
                text: pageState.usernameText
                input.readOnly: true
                suffixIcon: Component {
                    Text {
                        objectName: "usernameCopyButton"
                        text: String.fromCharCode(0xE14D)  // Material Icons "content_copy"
                        font.family: Icons.family
                        font.pixelSize: 20
                        color: "#555555"
                        TapHandler {
                            // qmllint disable unqualified
                            onTapped: pageState.copyUsername()
                            // qmllint enable unqualified
                        }
                    }
                }
            }

            FieldLabel { text: page.t("password") }
            AppTextField {
                id: passwordField
                objectName: "password_field"
                width: form.width
                hint: page.t("placeholder_pass")
                text: pageState.passwordText
                input.echoMode: pageState.passwordVisible ? TextInput.Normal : TextInput.Password
                input.passwordCharacter: "•"
                input.onTextEdited: pageState.passwordText = passwordField.text
                input.onAccepted: codeField.input.forceActiveFocus()
                suffixIcon: Component {
                    Text {
                        objectName: "passwordVisibilityButton"
                        // qmllint disable unqualified
                        // Material Icons "visibility" and "visibility_off".
                        text: String.fromCharCode(pageState.passwordVisible ? 0xE8F4 : 0xE8F5)
                        // qmllint enable unqualified
                        font.family: Icons.family
                        font.pixelSize: 22
                        color: "#555555"
                        TapHandler {
                            // qmllint disable unqualified
                            onTapped: pageState.togglePasswordVisible()
                            // qmllint enable unqualified
                        }
                    }
                }
            }

            FieldLabel { text: page.t("verification_code") }

            Row {
                objectName: "captchaRow"
                visible: pageState.method === "username"
                spacing: 12
                Item {
                    width: 100
                    height: 100
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: pageState.captchaLoading
                        running: visible
                    }
                    Image {
                        objectName: "captchaImage"
                        anchors.fill: parent
                        visible: !pageState.captchaLoading && pageState.captchaData.length > 0
                        fillMode: Image.PreserveAspectFit
                        source: visible ? Assets.dataImage(pageState.captchaData) : ""
                    }
                    Rectangle {
                        objectName: "captchaPlaceholder"
                        anchors.fill: parent
                        visible: !pageState.captchaLoading && pageState.captchaData.length === 0
                        color: "#E0E0E0"
                        radius: 4
                        Text {
                            anchors.centerIn: parent
                            text: String.fromCharCode(0xE3F4)  // Material Icons "image"
                            font.family: Icons.family
                            font.pixelSize: 40
                            color: "#9E9E9E"
                        }
                    }
                }
                Text {
                    objectName: "captchaReload"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !pageState.captchaLoading && pageState.countdown <= 0
                    text: String.fromCharCode(0xE5D5)  // Material Icons "refresh"
                    font.family: Icons.family
                    font.pixelSize: 28
                    color: Theme.pageTextColour
                    ToolTip.visible: reloadHover.hovered
                    ToolTip.text: "Reload"
                    HoverHandler { id: reloadHover }
                    TapHandler { onTapped: pageState.resendCode() }
                }
            }

            AppTextField {
                id: codeField
                objectName: "verification_code_field"
                width: form.width
                hint: page.t("placeholder_verification_code")
                text: pageState.codeText
                input.inputMethodHints: Qt.ImhDigitsOnly
                input.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                input.onTextEdited: pageState.codeText = codeField.text
                input.onAccepted: {
                    if (pageState.type === "register") referralField.input.forceActiveFocus()
                    else { submitButton.forceActiveFocus(); pageState.submit() }
                }
            }

            Column {
                visible: pageState.method !== "username"
                width: form.width
                spacing: 4
                Text {
                    text: page.t("code_not_receive")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                LinkText {
                    objectName: "resendButton"
                    readonly property bool usable: pageState.countdown < 1
                    text: pageState.resendLabel
                    color: usable ? Theme.linkColour : "#9E9E9E"
                    font.pixelSize: 16
                    font.bold: true
                    onActivated: if (usable) pageState.resendCode()
                }
            }

            Column {
                visible: pageState.type === "register"
                width: form.width
                spacing: 12
                FieldLabel { text: page.t("referral_code_field").replace("{{optional}}", page.t("optional")) }
                AppTextField {
                    id: referralField
                    objectName: "referral_code_field"
                    width: form.width
                    hint: page.t("placeholder_referral_code")
                    text: pageState.referralText
                    input.onTextEdited: pageState.referralText = referralField.text
                    input.onAccepted: newsletterBox.forceActiveFocus()
                }
                Row {
                    spacing: 8
                    CheckBox {
                        id: newsletterBox
                        objectName: "newsletterBox"
                        checked: pageState.newsletter
                        onToggled: pageState.newsletter = newsletterBox.checked
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: form.width - newsletterBox.width - 8
                        wrapMode: Text.Wrap
                        text: page.t("signup_agreement_checkbox")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        TapHandler { onTapped: pageState.toggleNewsletter() }
                    }
                }
            }

            ActionButton {
                id: submitButton
                objectName: "register_submit_button"
                anchors.horizontalCenter: parent.horizontalCenter
                fullWidth: form.width
                text: page.t(pageState.type)
                busy: pageState.busy
                onActivated: pageState.submit()
                Keys.onReturnPressed: (event) => { pageState.submit(); event.accepted = false }
                Keys.onEnterPressed: (event) => { pageState.submit(); event.accepted = false }
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The login page (route "login"): the brand logo, the title, the account and password fields
// with their recovery links, the sign-in button and the register link; while QR sign-in is on,
// a second tab with the QR panel (this device's code, or the scanner). The logic is
// LoginPageState's.
PageScaffold {
    id: page
    objectName: "loginPage"
    property string name: ""
    property string password: ""
    property string prev: "login"
    property string mode: ""
    showBack: !pageState.regionMasking
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property LoginPageState state: LoginPageState {
        id: pageState
        name: page.name
        password: page.password
        prev: page.prev
        mode: page.mode
        onFocusTargetChanged: {
            if (pageState.focusTarget === "account") accountField.input.forceActiveFocus()
            else if (pageState.focusTarget === "password") passwordField.input.forceActiveFocus()
            else if (pageState.focusTarget === "signIn") signInButton.forceActiveFocus()
        }
    }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: form.height + 40
        clip: true

        Column {
            id: form
            x: 30
            y: 10
            width: page.width - 60
            spacing: 12

            Image {
                objectName: "loginLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                height: 145
                fillMode: Image.PreserveAspectFit
                source: pageState.logo.length > 0 ? "qrc:/" + pageState.logo : ""
            }

            Text {
                objectName: "loginTitle"
                width: form.width
                horizontalAlignment: Text.AlignHCenter
                text: page.t("login_title")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }

            // The two main tabs, while QR sign-in is on.
            Row {
                objectName: "loginTabs"
                visible: pageState.qrTabsShown
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                LoginTab {
                    objectName: "passwordTab"
                    width: (form.width - 12) / 2
                    // Material Icons "lock" and "phonelink".
                    glyph: 0xE897
                    label: LocaleModel.language ? pageState.passwordTabLabel() : ""
                    selected: !pageState.qrTab
                    onActivated: pageState.showPasswordTab()
                }
                LoginTab {
                    objectName: "qrTab"
                    width: (form.width - 12) / 2
                    glyph: 0xE326
                    label: page.t("qr_code_login")
                    selected: pageState.qrTab
                    onActivated: if (!pageState.qrTab) pageState.showQrTab()
                }
            }

            Column {
                id: passwordForm
                objectName: "passwordForm"
                width: form.width
                spacing: 12
                visible: !pageState.qrTab
                Item {
                    width: form.width
                    height: accountLabel.height
                    Text {
                        id: accountLabel
                        text: page.t("user_account")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.bold: true
                    }
                    LinkText {
                        objectName: "accountRecoveryButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: accountLabel.verticalCenter
                        text: page.t("user_account_recovery")
                        onActivated: pageState.openUsernameRecovery()
                    }
                }

                AppTextField {
                    id: accountField
                    objectName: "email_field"
                    width: form.width
                    hint: page.t("placeholder_user_account")
                    text: pageState.accountText
                    input.onTextEdited: pageState.accountText = accountField.text
                    input.onAccepted: {
                        const offered = pageState.emailSuggestions(accountField.text)
                        if (offered.length > 0) {
                            pageState.accountText = pageState.completedAccount(accountField.text, offered[0])
                        } else {
                            passwordField.input.forceActiveFocus()
                        }
                    }
                }

                Column {
                    objectName: "emailSuggestions"
                    width: 150
                    visible: accountField.input.activeFocus && suggestionRepeater.count > 0
                    Repeater {
                        id: suggestionRepeater
                        model: pageState.emailSuggestions(pageState.accountText)
                        delegate: Text {
                            required property string modelData
                            width: 150
                            text: modelData
                            color: Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            TapHandler {
                                onTapped: {
                                    // qmllint disable unqualified
                                    pageState.accountText = pageState.completedAccount(pageState.accountText, modelData)
                                    // qmllint enable unqualified
                                }
                            }
                        }
                    }
                }

                Item {
                    width: form.width
                    height: passwordLabel.height
                    Text {
                        id: passwordLabel
                        width: form.width - recoveryButton.width - 8
                        elide: Text.ElideRight
                        text: page.t("password")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.bold: true
                    }
                    LinkText {
                        id: recoveryButton
                        objectName: "forgot_password_button"
                        anchors.right: parent.right
                        anchors.verticalCenter: passwordLabel.verticalCenter
                        text: page.t("pass_recovery")
                        onActivated: pageState.openPasswordRecovery()
                    }
                }

                AppTextField {
                    id: passwordField
                    objectName: "password_field"
                    width: form.width
                    hint: page.t("placeholder_pass")
                    text: pageState.passwordText
                    input.echoMode: pageState.passwordVisible ? TextInput.Normal : TextInput.Password
                    input.passwordCharacter: "•"
                    input.onTextEdited: pageState.passwordText = passwordField.text
                    input.onActiveFocusChanged: if (passwordField.input.activeFocus && pageState.prefilled) passwordField.input.selectAll()
                    input.onAccepted: pageState.signIn()
                    suffixIcon: Component {
                        Text {
                            objectName: "passwordVisibilityButton"
                            // qmllint disable unqualified
                            readonly property bool usable: !pageState.prefilled
                            // Material Icons "visibility" and "visibility_off".
                            text: String.fromCharCode(pageState.passwordVisible ? 0xE8F4 : 0xE8F5)
                            // qmllint enable unqualified
                            font.family: Icons.family
                            font.pixelSize: 22
                            color: usable ? "#555555" : "#BBBBBB"
                            TapHandler {
                                // qmllint disable unqualified
                                enabled: !pageState.prefilled
                                onTapped: pageState.togglePasswordVisible()
                                // qmllint enable unqualified
                            }
                        }
                    }
                }

                ActionButton {
                    id: signInButton
                    objectName: "login_button"
                    anchors.horizontalCenter: parent.horizontalCenter
                    fullWidth: form.width
                    text: page.t("login_button")
                    busy: pageState.busy
                    onActivated: pageState.signIn()
                    Keys.onReturnPressed: (event) => { pageState.signIn(); event.accepted = false }
                    Keys.onEnterPressed: (event) => { pageState.signIn(); event.accepted = false }
                }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 6
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.t("have_no_account")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    LinkText {
                        objectName: "register_button"
                        anchors.verticalCenter: parent.verticalCenter
                        font.underline: true
                        text: page.t("login_register")
                        onActivated: pageState.openRegister()
                    }
                }
            }

            QrSignInPanel {
                objectName: "qrPanel"
                width: form.width
                visible: pageState.qrTab
                pageState: pageState
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The code-request page (route "code"): how the account is identified (e-mail address, phone
// number or user name), the account, the code request and the other methods. The logic is
// CodeRequestPageState's.
PageScaffold {
    id: page
    objectName: "codeRequestPage"
    property string type: "register"
    property string name: ""
    property string prev: "code"
    property var phone: undefined
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property CodeRequestPageState state: CodeRequestPageState {
        id: pageState
        type: page.type
        name: page.name
        prev: page.prev
        phone: page.phone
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
            spacing: 14

            Item {
                width: form.width
                height: 153
                Image {
                    objectName: "codeLogo"
                    anchors.fill: parent
                    fillMode: Image.PreserveAspectFit
                    source: pageState.logo.length > 0 ? "qrc:/" + pageState.logo : ""
                }
            }

            Text {
                objectName: "codeTitle"
                width: form.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: pageState.title
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }

            Text {
                objectName: "codeAccountLabel"
                width: form.width
                text: pageState.accountLabel
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }

            PhoneNumberInput {
                objectName: "codePhoneInput"
                visible: pageState.method === "phone"
                width: form.width
                pageState: pageState
                hint: pageState.accountHint
                onSubmitted: pageState.submit()
            }

            AppTextField {
                id: emailField
                objectName: "email_field"
                visible: pageState.method === "email"
                width: form.width
                hint: pageState.accountHint
                text: pageState.emailText
                input.onTextEdited: pageState.emailText = emailField.text
                input.onAccepted: {
                    const offered = pageState.emailSuggestions(emailField.text)
                    if (offered.length > 0) pageState.emailText = pageState.completedEmail(emailField.text, offered[0])
                    else pageState.submit()
                }
            }
            Column {
                objectName: "emailSuggestions"
                width: 150
                visible: pageState.method === "email" && emailField.input.activeFocus && suggestionRepeater.count > 0
                Repeater {
                    id: suggestionRepeater
                    model: pageState.emailSuggestions(pageState.emailText)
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
                                pageState.emailText = pageState.completedEmail(pageState.emailText, modelData)
                                // qmllint enable unqualified
                            }
                        }
                    }
                }
            }

            Column {
                objectName: "usernameSuggestions"
                visible: pageState.method === "username" && pageState.suggestions.length > 0
                width: form.width
                spacing: 4
                Repeater {
                    model: pageState.suggestionChoices
                    // qmllint disable unqualified
                    delegate: Row {
                        id: choice
                        required property string modelData
                        spacing: 8
                        readonly property bool chosen: pageState.chosenSuggestion === choice.modelData
                        Rectangle {
                            width: 18
                            height: 18
                            radius: 9
                            anchors.verticalCenter: parent.verticalCenter
                            color: "transparent"
                            border.width: 2
                            border.color: choice.chosen ? Theme.mainColour : Theme.pageTextColour
                            Rectangle {
                                anchors.centerIn: parent
                                width: 8
                                height: 8
                                radius: 4
                                visible: choice.chosen
                                color: Theme.mainColour
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: choice.modelData.length > 0 ? choice.modelData : page.t("create_username_option")
                            color: choice.chosen && choice.modelData.length > 0 ? Theme.mainColour : Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        TapHandler {
                            onTapped: pageState.chooseSuggestion(choice.modelData)
                        }
                    }
                    // qmllint enable unqualified
                }
            }

            AppTextField {
                id: usernameField
                objectName: "username_field"
                visible: pageState.method === "username" && pageState.chosenSuggestion.length === 0
                width: form.width
                hint: pageState.accountHint
                text: pageState.usernameText
                input.onTextEdited: pageState.usernameText = usernameField.text
                input.onAccepted: pageState.submit()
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
            Text {
                visible: usernameField.visible
                width: form.width
                wrapMode: Text.Wrap
                text: page.t("valid_username_req_title")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: true
            }

            ActionButton {
                id: mainButton
                objectName: "verification_submit_button"
                anchors.horizontalCenter: parent.horizontalCenter
                fullWidth: form.width
                text: pageState.mainButtonLabel
                busy: pageState.busy && pageState.busyButton === "main"
                onActivated: pageState.submit()
                Keys.onReturnPressed: (event) => { pageState.submit(); event.accepted = false }
                Keys.onEnterPressed: (event) => { pageState.submit(); event.accepted = false }
            }

            Item {
                objectName: "methodSeparator"
                visible: pageState.showMethodButtons
                width: form.width
                height: 24
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.pageTextColour
                    opacity: 0.4
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: orLabel.width + 16
                    height: orLabel.height
                    color: Theme.tivaraFamily ? Theme.backgroundColour : "#16243A"
                    Text {
                        id: orLabel
                        anchors.centerIn: parent
                        text: page.t("connect_or_label")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                    }
                }
            }

            Repeater {
                model: pageState.showMethodButtons ? pageState.otherMethods : []
                delegate: ActionButton {
                    id: methodButton
                    required property string modelData
                    objectName: methodButton.modelData + "_register_button"
                    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                    // qmllint disable unqualified
                    fullWidth: form.width
                    fontSize: 16
                    text: pageState.methodButtonLabel(methodButton.modelData)
                    busy: pageState.busy && pageState.busyButton === (methodButton.modelData === "username" ? "username" : "other")
                    onActivated: pageState.chooseMethod(methodButton.modelData)
                    // qmllint enable unqualified
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.t("has_account")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                LinkText {
                    objectName: "codeLoginLink"
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.linkColour
                    font.underline: true
                    text: page.t("login")
                    onActivated: pageState.openLogin()
                }
            }
        }
    }
}

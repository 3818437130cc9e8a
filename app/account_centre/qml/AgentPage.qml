import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The agent page (route "agentPage"): the description, the USDT wallet and contact e-mail
// fields, the save button, and the buttons to the share poster and to the withdrawal. The logic
// is AgentPageState's.
PageScaffold {
    id: page
    objectName: "agentPage"
    // The share page's section scroll (the route's "onBack").
    property var backCallback: undefined
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    function first(keys) { return LocaleModel.language ? LocaleModel.textFirst(keys) : keys[0] }
    titleText: page.t("agent_page_title")

    readonly property AgentPageState pageState: AgentPageState {
        id: agentState
        view: page
        backCallback: page.backCallback
    }
    readonly property string htmlView: AppRouter.viewSource("HtmlContent")
    readonly property string description: page.t("agent_desc")

    // The large outlined button of this page: 50 high, white (dark slate under Quorvane).
    component LargeButton: AppButton {
        height: Math.max(50, implicitHeight)
        bold: true
        fontSize: 16
    }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: column.height + 40
        clip: true

        Column {
            id: column
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 0

            Loader {
                objectName: "agentDescriptionHtml"
                width: column.width
                active: Shell.looksLikeHtml(page.description) && page.htmlView.length > 0
                visible: active
                Component.onCompleted: {
                    if (active)
                        setSource(page.htmlView, {"html": page.description, "shrinkWrap": true,
                                                  "styles": {"body": {"fontSize": 16, "textAlign": "center"}}})
                }
            }
            Text {
                objectName: "agentDescription"
                visible: !(Shell.looksLikeHtml(page.description) && page.htmlView.length > 0)
                width: column.width
                text: page.description
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
            }
            Item { width: 1; height: 20 }
            Text {
                text: page.t("usdt_wallet_addr")
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Item { width: 1; height: 8 }
            AppTextField {
                id: walletField
                objectName: "agentWalletField"
                width: column.width
                hint: LocaleModel.language && LocaleModel.textFirst(["placeholder_usdt_wallet_addr"]) !== "placeholder_usdt_wallet_addr"
                      ? LocaleModel.text("placeholder_usdt_wallet_addr") : ""
                text: agentState.wallet
                input.onTextEdited: agentState.editWallet(walletField.text)
                input.onAccepted: emailField.forceActiveFocus()
            }
            Item { width: 1; height: 15 }
            Text {
                text: page.first(["agent_contact_email", "email"])
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Item { width: 1; height: 8 }
            AppTextField {
                id: emailField
                objectName: "agentEmailField"
                width: column.width
                readonly property string hintText: LocaleModel.language ? LocaleModel.textFirst(["placeholder_agent_contact_email", "placeholder_email"]) : ""
                hint: hintText === "placeholder_email" ? "" : hintText
                text: agentState.email
                input.inputMethodHints: Qt.ImhEmailCharactersOnly
                input.onTextEdited: agentState.editEmail(emailField.text)
                input.onAccepted: agentState.save()
            }
            Item { width: 1; height: 20 }
            LargeButton {
                objectName: "agentSaveButton"
                width: column.width
                fontSize: 20
                text: page.t("save")
                onClicked: agentState.save()
            }
            Item { width: 1; height: 15 }
            // Side by side from 350 points of width, else one above the other.
            Grid {
                id: navButtons
                objectName: "agentNavButtons"
                readonly property bool sideBySide: agentState.withdrawShown && column.width >= 350
                width: column.width
                columns: navButtons.sideBySide ? 2 : 1
                spacing: 10
                LargeButton {
                    objectName: "goToShareButton"
                    width: navButtons.sideBySide ? (column.width - 10) / 2 : column.width
                    text: page.t("go_to_share_btn")
                    onClicked: agentState.goToShare()
                }
                LargeButton {
                    objectName: "agentWithdrawButton"
                    visible: agentState.withdrawShown
                    width: navButtons.sideBySide ? (column.width - 10) / 2 : column.width
                    text: page.t("agent_withdraw_btn")
                    onClicked: agentState.withdraw()
                }
            }
        }
    }
}

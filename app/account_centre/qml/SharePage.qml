import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The share page (route "share"): the referral card with the invite link's QR code and the
// share code, the points card (balance; redeem a points plan, withdraw USDT), the rules, the
// history button and the agent card. The logic is SharePageState's.
PageScaffold {
    id: page
    objectName: "sharePage"
    property string scrollTo: ""
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("share_title")
    readonly property real wideButton: Shell.largeScreen() ? 400 : column.width
    // The rules texts (a map; read untyped).
    readonly property var rulesInfo: shareState.rules

    readonly property SharePageState pageState: SharePageState {
        id: shareState
        view: page
        scrollTo: page.scrollTo
        onScrollRequested: function(section) { page.bringIntoView(section) }
    }

    function cardOf(section) {
        if (section === "referral") return shareCard
        if (section === "redeem" || section === "withdraw") return pointsCard
        if (section === "rules") return rulesCard
        if (section === "agent") return agentCard
        return null
    }
    // Where the flick must be for the section's card to be in view: its top 10 points below the
    // viewport's, as far as the content allows.
    function targetOf(card) {
        return Math.max(0, Math.min(card.y + column.y - 10, flick.contentHeight - flick.height))
    }
    function bringIntoView(section) {
        const card = page.cardOf(section)
        if (card === null || !card.visible) return
        // The positioners lay out at the next polish; the target needs their places now.
        shareCard.layout()
        pointsCard.layout()
        rulesCard.layout()
        agentColumn.forceLayout()
        column.forceLayout()
        scroll.stop()
        scroll.section = section
        scroll.card = card
        scroll.rounds = 0
        scroll.to = page.targetOf(card)
        if (RootStatus.animationsEnabled) {
            scroll.start()
        } else {
            flick.contentY = scroll.to
            shareState.sectionShown(section)
        }
    }

    // Two tabs with the main colour's underline under the chosen one.
    component TabRow: Column {
        id: tabRow
        property var labels: []
        property int index: 0
        property string namePrefix: ""
        signal chosen(int index)
        spacing: 0
        Row {
            // The cells read the row by id.
            // qmllint disable unqualified
            Repeater {
                model: tabRow.labels
                delegate: Item {
                    id: tabCell
                    required property string modelData
                    required property int index
                    objectName: tabRow.namePrefix + tabCell.index
                    width: tabRow.width / tabRow.labels.length
                    height: 40
                    Text {
                        anchors.fill: parent
                        text: tabCell.modelData
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: tabRow.index === tabCell.index ? Theme.mainColour : "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    TapHandler { onTapped: tabRow.chosen(tabCell.index) }
                }
            }
            // qmllint enable unqualified
        }
        Rectangle {
            width: tabRow.width
            height: 3
            color: "#1F000000"
            Rectangle {
                x: tabRow.index * parent.width / Math.max(1, tabRow.labels.length)
                width: parent.width / Math.max(1, tabRow.labels.length)
                height: parent.height
                color: Theme.mainColour
                Behavior on x { enabled: RootStatus.animationsEnabled; NumberAnimation { duration: 200 } }
            }
        }
    }

    // A rules block: the heading in bold accent text, the body as HTML or as plain text.
    component RulesBlock: Column {
        id: block
        property var content: ({})
        spacing: 8
        readonly property string htmlView: AppRouter.viewSource("HtmlContent")
        Text {
            visible: (block.content.header || "").length > 0
            width: block.width
            text: block.content.header || ""
            color: Theme.mainColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
            wrapMode: Text.Wrap
        }
        Loader {
            width: block.width
            active: block.content.html === true && block.htmlView.length > 0
            visible: active
            Component.onCompleted: {
                if (active)
                    setSource(block.htmlView, {"html": block.content.body, "shrinkWrap": true,
                                               "styles": {"body": {"fontSize": 16}}})
            }
        }
        Text {
            visible: !(block.content.html === true && block.htmlView.length > 0)
            width: block.width
            text: block.content.body || ""
            textFormat: block.content.html === true ? Text.RichText : Text.PlainText
            color: "#DE000000"
            font.family: Theme.fontFamily
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
    }

    component Card: Rectangle {
        default property alias content: inner.data
        property alias innerSpacing: inner.spacing
        function layout() { inner.forceLayout() }
        // qmllint disable unqualified
        width: column.width
        // qmllint enable unqualified
        height: inner.height + 32
        radius: 12
        color: Theme.cardColour
        Column {
            id: inner
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 10
        }
    }

    NumberAnimation {
        id: scroll
        property string section: ""
        property Item card: null
        property int rounds: 0
        target: flick
        property: "contentY"
        duration: 400
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        onFinished: {
            // Content that arrived meanwhile (plans, the agent's rules) moved the card: on to
            // its new place, a few times at most.
            const again = scroll.card !== null ? page.targetOf(scroll.card) : scroll.to
            if (Math.abs(again - flick.contentY) > 1 && scroll.rounds < 3) {
                scroll.rounds += 1
                scroll.to = again
                scroll.start()
                return
            }
            shareState.sectionShown(scroll.section)
        }
    }

    Flickable {
        id: flick
        objectName: "shareFlick"
        width: page.width
        height: page.height
        contentHeight: column.height + 40
        clip: true

        Column {
            id: column
            x: 20
            y: 20
            width: flick.width - 40
            spacing: 16

            Text {
                objectName: "shareHeader"
                width: column.width
                text: page.t("share_header")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }

            Card {
                id: shareCard
                objectName: "shareCard"
                Column {
                    visible: shareState.uid.length > 0
                    width: parent.width
                    spacing: 8
                    Text {
                        readonly property string header: LocaleModel.language ? LocaleModel.textFirst(["share_qr_code_header"]) : ""
                        visible: header.length > 0 && header !== "share_qr_code_header"
                        width: parent.width
                        text: header
                        horizontalAlignment: Text.AlignHCenter
                        color: "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Rectangle {
                        objectName: "referralQrBox"
                        visible: shareState.referralLink.length > 0 && shareState.qrSource.length > 0
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 180
                        height: 180
                        color: "white"
                        Image {
                            objectName: "referralQr"
                            x: 10
                            y: 10
                            width: 160
                            height: 160
                            source: shareState.qrSource.length > 0 ? Assets.qrCode(shareState.referralLink, 160) : ""
                            asynchronous: false
                            smooth: false
                        }
                    }
                    Text {
                        objectName: "referralLinkText"
                        visible: shareState.referralLink.length > 0 && shareState.qrSource.length === 0
                        width: parent.width
                        text: shareState.referralLink
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WrapAnywhere
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: page.t("share_code")
                        horizontalAlignment: Text.AlignHCenter
                        color: "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Text {
                        objectName: "shareCode"
                        width: parent.width
                        text: shareState.uid
                        horizontalAlignment: Text.AlignHCenter
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 30
                        font.bold: true
                    }
                }
                AppButton {
                    objectName: "shareButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(page.wideButton, parent.width)
                    styleName: "primary"
                    bold: true
                    text: page.t("share_button")
                    onClicked: shareState.sharePoster()
                }
            }

            Card {
                id: pointsCard
                objectName: "pointsCard"
                Text {
                    width: parent.width
                    text: page.t("balance_point")
                    horizontalAlignment: Text.AlignHCenter
                    color: "#DE000000"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    objectName: "pointsBalance"
                    width: parent.width
                    text: String(shareState.pointsBalance)
                    horizontalAlignment: Text.AlignHCenter
                    color: "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 30
                    font.bold: true
                }
                TabRow {
                    objectName: "pointsTabs"
                    width: parent.width
                    namePrefix: "pointsTab_"
                    labels: shareState.withdrawalEnabled ? [page.t("redeem_plan_label"), page.t("withdraw_label")]
                                                         : [page.t("redeem_plan_label")]
                    index: shareState.pointsTabIndex
                    onChosen: function(i) { shareState.pointsTabIndex = i }
                }
                // The redeem section.
                Column {
                    objectName: "redeemSection"
                    visible: !(shareState.withdrawalEnabled && shareState.pointsTabIndex === 1)
                    width: parent.width
                    spacing: 10
                    Text {
                        text: page.t("plan_select_label")
                        color: "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    ComboBox {
                        id: planBox
                        objectName: "planSelector"
                        width: parent.width
                        model: shareState.plans
                        textRole: "label"
                        currentIndex: shareState.selectedPlanIndex
                        displayText: currentIndex >= 0 ? shareState.plans[currentIndex].label
                                                       : (LocaleModel.language ? LocaleModel.text("placeholder_plan_select") : "")
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        // qmllint disable unqualified
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            width: planBox.width
                            contentItem: Text {
                                text: modelData.label
                                color: modelData.selected ? Theme.mainColour : "#DE000000"
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                elide: Text.ElideRight
                            }
                        }
                        // qmllint enable unqualified
                        onActivated: function(i) { shareState.selectPlan(i) }
                    }
                    AppButton {
                        id: redeemPass
                        objectName: "redeemPassButton"
                        visible: shareState.planSelected
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(page.wideButton, parent.width)
                        styleName: "primary"
                        bold: true
                        text: page.t("redeem_pass")
                        onClicked: shareState.confirmRedeem("plan")
                    }
                    AppButton {
                        objectName: "sendToFriendButton"
                        visible: shareState.planSelected
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(page.wideButton, parent.width)
                        height: Math.max(implicitHeight, redeemPass.height)
                        bold: true
                        text: page.t("send_to_friend")
                        onClicked: shareState.confirmRedeem("store_credit")
                    }
                }
                // The withdraw section.
                Column {
                    objectName: "withdrawSection"
                    visible: shareState.withdrawalEnabled && shareState.pointsTabIndex === 1
                    width: parent.width
                    spacing: 10
                    Text {
                        text: page.t("usdt_wallet_addr")
                        color: "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        objectName: "withdrawWallet"
                        width: parent.width
                        text: shareState.walletText
                        wrapMode: Text.WrapAnywhere
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Text {
                        text: page.t("withdraw_select_label")
                        color: "#DE000000"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    ComboBox {
                        id: optionBox
                        objectName: "optionSelector"
                        width: parent.width
                        enabled: shareState.options.length > 0
                        model: shareState.options
                        textRole: "label"
                        currentIndex: shareState.selectedOptionIndex
                        displayText: currentIndex >= 0 ? shareState.options[currentIndex].label
                                                       : (LocaleModel.language ? LocaleModel.text("placeholder_withdraw_select") : "")
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        // qmllint disable unqualified
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            width: optionBox.width
                            contentItem: Text {
                                text: modelData.label
                                color: modelData.selected ? Theme.mainColour : "#DE000000"
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                        }
                        // qmllint enable unqualified
                        onActivated: function(i) { shareState.selectOption(i) }
                    }
                    AppButton {
                        objectName: "withdrawButton"
                        visible: shareState.optionSelected
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(page.wideButton, parent.width)
                        styleName: "primary"
                        bold: true
                        text: page.t("withdraw_submit")
                        onClicked: shareState.confirmWithdrawal()
                    }
                    Rectangle {
                        readonly property string notice: LocaleModel.language ? LocaleModel.textFirst(["withdraw_notice"]) : ""
                        visible: notice.length > 0 && notice !== "withdraw_notice"
                        width: parent.width
                        height: noticeText.height + 20
                        radius: 12
                        color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.1)
                        border.color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.3)
                        Text {
                            id: noticeText
                            x: 10
                            y: 10
                            width: parent.width - 20
                            text: parent.notice
                            wrapMode: Text.Wrap
                            color: "#DE000000"
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                    }
                }
            }

            Card {
                id: rulesCard
                objectName: "rulesCard"
                TabRow {
                    objectName: "rulesTabs"
                    visible: page.rulesInfo.tabs === true
                    width: parent.width
                    namePrefix: "rulesTab_"
                    labels: [page.t("rule_normal_tab"), page.t("rule_agent_tab")]
                    index: shareState.rulesTabIndex
                    onChosen: function(i) { shareState.rulesTabIndex = i }
                }
                RulesBlock {
                    objectName: "agentRules"
                    visible: page.rulesInfo.tabs === true && shareState.rulesTabIndex === 1
                    width: parent.width
                    content: page.rulesInfo.agent
                }
                Column {
                    objectName: "normalRules"
                    visible: !(page.rulesInfo.tabs === true && shareState.rulesTabIndex === 1)
                    width: parent.width
                    spacing: 8
                    RulesBlock {
                        visible: page.rulesInfo.builtIn !== true
                        width: parent.width
                        content: page.rulesInfo.normal
                    }
                    // qmllint disable unqualified
                    Repeater {
                        model: page.rulesInfo.builtIn === true ? page.rulesInfo.builtInTexts : []
                        delegate: Text {
                            required property string modelData
                            required property int index
                            width: parent.width
                            text: modelData
                            wrapMode: Text.Wrap
                            color: index === 0 ? Theme.mainColour : "#DE000000"
                            font.family: Theme.fontFamily
                            font.pixelSize: index === 0 ? 17 : 15
                            font.bold: index === 0 || index === 1 || index === 3
                        }
                    }
                    // qmllint enable unqualified
                }
            }

            AppButton {
                objectName: "historyButton"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(page.wideButton, column.width)
                height: Math.max(implicitHeight, 50)
                bold: true
                text: page.t("history_button")
                onClicked: shareState.openHistory()
            }

            Rectangle {
                id: agentCard
                objectName: "agentCard"
                readonly property bool active: shareState.agentState === "active"
                readonly property bool review: shareState.agentState === "in_review"
                width: column.width
                height: agentColumn.height + 32
                radius: 12
                color: shareState.agentHighlighted ? Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.28)
                                                   : Theme.cardColour
                Behavior on color {
                    enabled: RootStatus.animationsEnabled
                    ColorAnimation { duration: 400; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
                }
                Column {
                    id: agentColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    Row {
                        width: parent.width
                        spacing: 12
                        Rectangle {
                            width: 48
                            height: 48
                            radius: 24
                            color: agentCard.active ? "#C8E6C9" : Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.15)
                            MaterialIcon {
                                objectName: "agentIcon"
                                anchors.centerIn: parent
                                named: agentCard.active ? 0xE159 : (agentCard.review ? 0xE325 : 0xE491)
                                size: 26
                                color: agentCard.active ? "#2E7D32" : Theme.mainColour
                            }
                        }
                        Column {
                            width: parent.width - 60
                            spacing: 4
                            Text {
                                objectName: "agentTitle"
                                width: parent.width
                                text: page.t(agentCard.active ? "agent_active_title" : (agentCard.review ? "agent_pending_title" : "agent_inactive_title"))
                                wrapMode: Text.Wrap
                                color: "black"
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                                font.bold: true
                            }
                            Text {
                                width: parent.width
                                text: page.t(agentCard.active ? "agent_active_desc" : (agentCard.review ? "agent_pending_desc" : "agent_inactive_desc"))
                                wrapMode: Text.Wrap
                                color: "#DE000000"
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                    }
                    AppButton {
                        objectName: "agentButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(page.wideButton, parent.width)
                        styleName: "primary"
                        bold: true
                        text: page.t(agentCard.active || agentCard.review ? "agent_page_btn" : "become_agent_btn")
                        onClicked: shareState.agentAction()
                    }
                }
            }
        }
    }
}

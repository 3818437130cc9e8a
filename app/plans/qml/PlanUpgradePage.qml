import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The page of the route "planUpgrade": the current plan with its trade-in amount, the plans it
// can become, the device stepper, the new total and the amount to pay, and the "upgrade"
// button; or, for an ended or missing current order, the way to the store. The logic is
// PlanUpgradePageState's.
PageScaffold {
    id: page
    objectName: "planUpgradePage"

    property string pid: ""
    property var devices: undefined

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("plan_upgrade_title")

    readonly property PlanUpgradePageState pageState: PlanUpgradePageState {
        view: page
        pid: page.pid
        devices: page.devices
    }
    readonly property var blocked: page.pageState.blocked
    readonly property var current: page.pageState.current
    readonly property var checkout: page.pageState.checkout
    readonly property color textColour: Theme.pageTextColour

    ProgressBar {
        objectName: "upgradeProgress"
        z: 2
        width: parent.width
        height: 3
        visible: page.pageState.progress
        indeterminate: true
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: content.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            x: 20
            y: 16
            width: scroll.width - 40
            spacing: 10

            // Not upgradeable: why, and the way to the store.
            Column {
                objectName: "upgradeBlocked"
                visible: !page.pageState.upgradeable
                width: content.width
                topPadding: 60
                spacing: 14
                Text {
                    objectName: "upgradeBlockedHeading"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.blocked.heading ?? ""
                    wrapMode: Text.Wrap
                    color: Theme.mainColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 24
                    font.bold: true
                }
                Text {
                    objectName: "upgradeExpiredTitle"
                    visible: text.length > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.blocked.expiredTitle ?? ""
                    wrapMode: Text.Wrap
                    color: "#E53935"
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                }
                Text {
                    objectName: "upgradeBlockedMessage"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.blocked.message ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
                AppButton {
                    objectName: "upgradeBlockedButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    styleName: "primary"
                    fontSize: 16
                    bold: true
                    text: page.blocked.button ?? ""
                    onClicked: page.pageState.openStore()
                }
            }

            // The current plan.
            Column {
                objectName: "upgradeCurrent"
                visible: page.current.shown === true
                width: content.width
                spacing: 6
                Text {
                    text: page.current.heading ?? ""
                    color: Theme.mainColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 24
                    font.bold: true
                }
                Text {
                    objectName: "upgradeCurrentName"
                    width: parent.width
                    text: page.current.name ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    objectName: "upgradeCurrentLine"
                    width: parent.width
                    text: page.current.line ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    objectName: "upgradeTradeIn"
                    width: parent.width
                    text: page.current.tradeIn ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    width: parent.width
                    text: page.current.tradeInNote ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    opacity: 0.75
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Text {
                    topPadding: 10
                    text: page.current.newHeading ?? ""
                    color: Theme.mainColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                }
                // qmllint disable unqualified
                Repeater {
                    model: page.pageState.options
                    delegate: Rectangle {
                        id: optionRow
                        required property var modelData
                        required property int index
                        objectName: "upgradeOption_" + optionRow.index
                        width: content.width
                        height: Math.max(44, optionLabel.implicitHeight + 16)
                        radius: 8
                        color: optionRow.modelData.selected === true ? "#1F000000" : "transparent"
                        border.width: 1
                        border.color: optionRow.modelData.selected === true ? optionRow.accent : "#33808080"
                        readonly property color accent: optionRow.modelData.vip === true ? Theme.vipColour
                                                                                          : Theme.mainColour
                        ResolvedAssetImage {
                            id: badge
                            x: 8
                            anchors.verticalCenter: parent.verticalCenter
                            width: 30
                            height: 30
                            assetTemplate: optionRow.modelData.vip === true
                                           ? "assets/images/themes/{{theme}}/vip_badge.png"
                                           : "assets/images/themes/{{theme}}/regular_badge.png"
                            fallback: Component { BadgeIcon { kind: optionRow.modelData.vip === true ? "vip" : "regular" } }
                        }
                        Text {
                            id: optionLabel
                            anchors.left: badge.right
                            anchors.leftMargin: 10
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: optionRow.modelData.label ?? ""
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            color: optionRow.modelData.selected === true ? optionRow.accent : page.textColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: optionRow.modelData.selected === true
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: !page.pageState.busy
                            onClicked: page.pageState.selectOption(optionRow.index)
                        }
                    }
                }
                // qmllint enable unqualified
            }

            // The stepper and the amounts.
            Column {
                objectName: "upgradeCheckout"
                visible: page.checkout.shown === true
                width: content.width
                spacing: 8
                topPadding: 6
                Row {
                    spacing: 6
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.checkout.deviceLabel ?? ""
                        color: page.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    RoundButton {
                        objectName: "upgradeDevicesMinus"
                        width: 32
                        height: 32
                        enabled: page.checkout.canDecrease === true
                        contentItem: MaterialIcon {
                            named: 0xE15B
                            size: 18
                            color: parent.enabled ? Theme.mainColour : "#BDBDBD"
                        }
                        onClicked: page.pageState.changeDevices(-1)
                    }
                    Text {
                        objectName: "upgradeDevices"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 28
                        horizontalAlignment: Text.AlignHCenter
                        text: page.checkout.devices !== undefined ? String(page.checkout.devices) : ""
                        color: page.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                    }
                    RoundButton {
                        objectName: "upgradeDevicesPlus"
                        width: 32
                        height: 32
                        enabled: page.checkout.canIncrease === true
                        contentItem: MaterialIcon {
                            named: 0xE145
                            size: 18
                            color: parent.enabled ? Theme.mainColour : "#BDBDBD"
                        }
                        onClicked: page.pageState.changeDevices(1)
                    }
                }
                Text {
                    objectName: "upgradeTotal"
                    width: parent.width
                    text: page.checkout.total ?? ""
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
                Row {
                    spacing: 8
                    Text {
                        objectName: "upgradeToPay"
                        text: page.checkout.toPay ?? ""
                        color: page.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 17
                        font.bold: true
                    }
                    BusyIndicator {
                        objectName: "upgradeQuoteSpinner"
                        visible: page.checkout.quoting === true
                        running: visible
                        width: 20
                        height: 20
                    }
                }
                Text {
                    visible: text.length > 0
                    width: parent.width
                    text: page.checkout.checkoutMsg ?? ""
                    wrapMode: Text.Wrap
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Text {
                    objectName: "upgradeMinMessage"
                    visible: text.length > 0
                    width: parent.width
                    text: page.checkout.minMsg ?? ""
                    wrapMode: Text.Wrap
                    color: "#FB8C00"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Row {
                    visible: (page.checkout.quoteError ?? "").length > 0
                    width: parent.width
                    spacing: 8
                    Text {
                        objectName: "upgradeQuoteError"
                        width: parent.width - retryButton.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.checkout.quoteError ?? ""
                        wrapMode: Text.Wrap
                        color: "#E53935"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    AppButton {
                        id: retryButton
                        objectName: "upgradeQuoteRetry"
                        styleName: "outlined"
                        fontSize: 13
                        text: page.checkout.retry ?? ""
                        onClicked: page.pageState.retryQuote()
                    }
                }
                AppButton {
                    objectName: "upgradeButton"
                    width: parent.width
                    styleName: "primary"
                    fontSize: 18
                    bold: true
                    enabled: page.checkout.canUpgrade === true
                    text: page.checkout.upgrade ?? ""
                    onClicked: page.pageState.onUpgradePressed()
                }
            }
        }
    }
}

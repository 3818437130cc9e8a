import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The page of the route "paymentPending": how to pay (a waiting ring, the QR code of the pay
// address, or the USDT amount and address), the time left, the instructions of the method and
// the payment inquiry link; for an upgrade the two plans and the control that cancels it. The
// logic is PaymentPendingPageState's.
PageScaffold {
    id: page
    objectName: "paymentPendingPage"

    property var payment: ({})
    property string fromOid: ""
    property var currentOrder: undefined
    property var upgradeOrder: undefined
    property string oid: ""
    property string payurl: ""
    property bool qrMode: false
    property string method: ""
    property var amount: 0
    property var expire: undefined

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.pageState.title

    readonly property PaymentPendingPageState pageState: PaymentPendingPageState {
        view: page
        payment: page.payment
        fromOid: page.fromOid
        currentOrder: page.currentOrder
        upgradeOrder: page.upgradeOrder
        oid: page.oid
        payurl: page.payurl
        qrMode: page.qrMode
        method: page.method
        amount: page.amount
        expire: page.expire
    }
    readonly property var blocks: page.pageState.instructions
    readonly property var plans: page.pageState.planBlock

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: Math.max(content.implicitHeight + 40, scroll.height)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            x: 20
            width: scroll.width - 40
            // Centred unless the plans are shown above the rest.
            y: page.plans.shown === true ? 20 : Math.max(20, (scroll.height - content.implicitHeight) / 2)
            spacing: 14

            Column {
                objectName: "pendingPlanBlock"
                visible: page.plans.shown === true
                width: content.width
                spacing: 6
                Text {
                    text: page.t("plan_current")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                Text {
                    objectName: "pendingCurrentPlan"
                    width: content.width
                    text: page.plans.current ?? ""
                    wrapMode: Text.Wrap
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Text {
                    visible: (page.plans.upgrade ?? "").length > 0
                    text: page.t("plan_new")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                Text {
                    objectName: "pendingNewPlan"
                    visible: (page.plans.upgrade ?? "").length > 0
                    width: content.width
                    text: page.plans.upgrade ?? ""
                    wrapMode: Text.Wrap
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                AppButton {
                    objectName: "cancelUpgradeButton"
                    width: content.width
                    height: 44
                styleName: "outlined"
                    text: page.t("plan_upgrade_cancel")
                    onClicked: page.pageState.cancelUpgrade()
                }
            }

            Rectangle {
                objectName: "pendingAlert"
                visible: (page.blocks.alert.text ?? "").length > 0
                width: content.width
                height: alertText.implicitHeight + 20
                radius: 6
                color: "#FFF8E1"
                Text {
                    id: alertText
                    x: 10
                    y: 10
                    width: parent.width - 20
                    text: page.blocks.alert.text ?? ""
                    textFormat: Text.PlainText
                    horizontalAlignment: page.blocks.alert.startAligned === true ? Text.AlignLeft : Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }

            InstructionText {
                objectName: "pendingHeadnote"
                width: content.width
                block: page.blocks.headnote
                font.bold: true
            }

            Column {
                objectName: "usdtBlock"
                visible: page.pageState.method === "usdt"
                width: content.width
                spacing: 8
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: page.pageState.usdtAmount.length > 0
                    spacing: 8
                    Text {
                        id: usdtAmountText
                        objectName: "usdtAmount"
                        text: page.pageState.usdtAmount
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 34
                        font.bold: true
                    }
                    Text {
                        anchors.baseline: usdtAmountText.baseline
                        text: "USDT"
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                    }
                }
                Item {
                    objectName: "usdtAddressRow"
                    visible: page.pageState.payurl.length > 0
                    width: content.width
                    height: addressText.implicitHeight + 14
                    Text {
                        id: addressText
                        objectName: "usdtAddress"
                        width: parent.width - 40
                        text: page.pageState.payurl
                        wrapMode: Text.WrapAnywhere
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.pageTextColour
                        opacity: 0.4
                    }
                    MaterialIcon {
                        objectName: "usdtCopy"
                        anchors.right: parent.right
                        anchors.verticalCenter: addressText.verticalCenter
                        named: 0xE14D
                        size: 24
                        color: Theme.mainColour
                    }
                    MouseArea {
                        objectName: "usdtCopyArea"
                        anchors.fill: parent
                        onClicked: page.pageState.copyAddress()
                    }
                }
            }

            Item {
                objectName: "pendingQr"
                visible: page.pageState.qrSource.length > 0
                width: content.width
                height: visible ? Math.min(200, content.width) : 0
                Rectangle {
                    anchors.centerIn: parent
                    width: qr.width + 4
                    height: qr.height + 4
                    color: "white"
                }
                Image {
                    id: qr
                    objectName: "pendingQrImage"
                    anchors.centerIn: parent
                    width: Math.min(200, content.width)
                    height: width
                    sourceSize.width: 200
                    sourceSize.height: 200
                    // The shell's QR codes (Assets installs their image provider).
                    source: page.pageState.qrSource.length > 0 ? Assets.qrCode(page.pageState.payurl, 200) : ""
                    smooth: false
                    cache: false
                }
                Rectangle {
                    objectName: "qrWatermark"
                    visible: page.pageState.watermark.length > 0
                    anchors.centerIn: qr
                    width: Math.min(qr.width / 2, watermarkText.implicitWidth + 10)
                    height: watermarkText.implicitHeight + 6
                    radius: 4
                    color: "white"
                    Text {
                        id: watermarkText
                        anchors.centerIn: parent
                        width: qr.width / 2 - 10
                        horizontalAlignment: Text.AlignHCenter
                        text: page.pageState.watermark
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 6
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                }
            }

            Column {
                objectName: "pendingWaiting"
                visible: page.pageState.qrSource.length === 0
                width: content.width
                spacing: 10
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 60
                    height: 60
                    running: visible
                }
                Text {
                    width: content.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("payment_pending")
                    wrapMode: Text.Wrap
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }

            Column {
                objectName: "pendingCountdown"
                visible: page.pageState.showCountdown
                width: content.width
                spacing: 2
                Text {
                    objectName: "countdownText"
                    width: content.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.pageState.countdown
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 28
                    font.bold: true
                }
                Text {
                    width: content.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("time_format_hms_unit")
                    color: Theme.pageTextColour
                    opacity: 0.7
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }

            InstructionText {
                objectName: "pendingDesc"
                width: content.width
                block: page.blocks.desc
            }
            InstructionText {
                objectName: "pendingFootnote"
                width: content.width
                block: page.blocks.footnote
                font.pixelSize: 13
            }

            AppButton {
                objectName: "pendingInquiryButton"
                visible: page.pageState.inquiryShown
                width: content.width
                height: 44
                styleName: "outlined"
                text: page.t("payment_inquiry_button")
                onClicked: page.pageState.openInquiry()
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The login page's QR panel: the sub-tabs "show_qr_code" and "scan_qr_code"; the show view with
// this device's code (refresh panel and link once it expired); the scan view with its scan
// button and message, or the wait for the other device.
Column {
    id: panel
    required property LoginPageState pageState
    spacing: 14
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 28
        // The delegate reads the panel by id.
        // qmllint disable unqualified
        Repeater {
            model: [{ "key": "show_qr_code", "scan": false }, { "key": "scan_qr_code", "scan": true }]
            delegate: FocusScope {
                id: subTab
                required property var modelData
                readonly property bool selected: subTab.modelData.scan === panel.pageState.scanMode
                objectName: subTab.modelData.scan ? "scanQrTab" : "showQrTab"
                width: label.implicitWidth
                height: label.implicitHeight + 8
                activeFocusOnTab: true
                function choose() {
                    if (subTab.modelData.scan) panel.pageState.selectScanTab()
                    else if (panel.pageState.scanMode) panel.pageState.showQrTab()
                }
                Keys.onReturnPressed: subTab.choose()
                Keys.onEnterPressed: subTab.choose()
                Keys.onSpacePressed: subTab.choose()
                Text {
                    id: label
                    text: panel.t(subTab.modelData.key)
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: subTab.selected
                    color: subTab.selected || subTab.activeFocus ? Theme.mainColour : Theme.pageTextColour
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 3
                    radius: 1.5
                    visible: subTab.selected
                    color: Theme.mainColour
                }
                TapHandler { onTapped: subTab.choose() }
            }
        }
        // qmllint enable unqualified
    }

    // The show view.
    Column {
        objectName: "qrShowView"
        visible: !panel.pageState.scanMode
        width: panel.width
        spacing: 12
        SignInQrCode {
            anchors.horizontalCenter: parent.horizontalCenter
            loading: panel.pageState.qrLoading
            expired: panel.pageState.qrExpired
            source: panel.pageState.qrImage
            onRefreshRequested: panel.pageState.refreshQr()
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: panel.t("qr_show_from_device_steps")
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(280, parent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            opacity: 0.7
            text: panel.t("qr_show_instruction")
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        LinkText {
            objectName: "qrExpiredRefresh"
            visible: panel.pageState.qrExpired
            anchors.horizontalCenter: parent.horizontalCenter
            text: panel.t("qr_expired_refresh")
            onActivated: panel.pageState.refreshQr()
        }
    }

    // The scan view.
    Column {
        objectName: "qrScanView"
        visible: panel.pageState.scanMode
        width: panel.width
        spacing: 14
        Text {
            visible: !panel.pageState.qrWaiting
            anchors.horizontalCenter: parent.horizontalCenter
            // Material Icons "crop_free": a scan frame.
            text: String.fromCharCode(0xE3C2)
            font.family: Icons.family
            font.pixelSize: 72
            color: Theme.mainColour
        }
        Text {
            objectName: "qrScanMessage"
            visible: !panel.pageState.qrWaiting && panel.pageState.qrMessage.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(280, parent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: panel.pageState.qrMessage
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        AppButton {
            objectName: "qrScanButton"
            visible: !panel.pageState.qrWaiting
            anchors.horizontalCenter: parent.horizontalCenter
            styleName: "primary"
            implicitWidth: Math.max(160, implicitContentWidth + leftPadding + rightPadding)
            implicitHeight: 50
            text: panel.t("scan_qr_code")
            onClicked: panel.pageState.startQrScan()
        }
        BusyIndicator {
            objectName: "qrScanWaitingIndicator"
            visible: panel.pageState.qrWaiting
            running: visible
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "qrScanWaitingText"
            visible: panel.pageState.qrWaiting
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(280, parent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: panel.t("qr_scan_waiting")
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
}

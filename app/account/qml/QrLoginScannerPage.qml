import QtQuick
import QtQuick.Controls
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The QR scanner page (route "qrLoginScanner"): the camera picture under a dimmed guide with a
// clear 240 × 240 window, the steps, the instruction and, after 8 s, the no-code hint; a
// progress layer while the camera starts or a code is handled; the camera's error view; and the
// success view that names the signed-in device. The logic is QrLoginScannerPageState's.
PageScaffold {
    id: page
    objectName: "qrLoginScannerPage"
    property var returnToken: false
    titleText: page.t("scan_qr_code")
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property QrLoginScannerPageState state: QrLoginScannerPageState {
        id: pageState
        returnToken: page.returnToken
        preview: preview
    }

    Item {
        id: scanner
        objectName: "qrScannerView"
        visible: !pageState.success
        width: page.width
        height: page.height

        Rectangle { anchors.fill: parent; color: "black" }
        QrFramePreview {
            id: preview
            objectName: "qrScannerPreview"
            anchors.fill: parent
            visible: !pageState.cameraError
        }

        // The guide: dimmed all round a clear window, twice as much room below it as above.
        Item {
            id: guide
            objectName: "qrScannerGuide"
            anchors.fill: parent
            visible: !pageState.cameraError
            readonly property real windowTop: (guide.height - 240) / 3
            readonly property color dim: Qt.rgba(0, 0, 0, 0.54)
            Rectangle { x: 0; y: 0; width: guide.width; height: guide.windowTop; color: guide.dim }
            Rectangle {
                x: 0; y: guide.windowTop + 240; width: guide.width
                height: guide.height - guide.windowTop - 240; color: guide.dim
            }
            Rectangle { x: 0; y: guide.windowTop; width: (guide.width - 240) / 2; height: 240; color: guide.dim }
            Rectangle {
                x: (guide.width + 240) / 2; y: guide.windowTop; width: (guide.width - 240) / 2
                height: 240; color: guide.dim
            }
            Rectangle {
                objectName: "qrScannerWindow"
                x: (guide.width - 240) / 2
                y: guide.windowTop
                width: 240
                height: 240
                radius: 12
                color: "transparent"
                border.width: 3
                border.color: Theme.mainColour
            }
            Column {
                x: 20
                y: guide.windowTop + 240 + 20
                width: guide.width - 40
                spacing: 10
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.t(pageState.tokenMode ? "qr_scanner_from_account_steps" : "qr_scanner_from_device_steps")
                    color: "white"
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.t("qr_scanner_instruction")
                    color: Qt.rgba(1, 1, 1, 0.7)
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Rectangle {
                    objectName: "qrNoDetectHint"
                    visible: pageState.noDetect
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width, hintRow.implicitWidth + 24)
                    height: hintRow.implicitHeight + 16
                    radius: 8
                    color: "#FFC107"
                    Row {
                        id: hintRow
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 24)
                        spacing: 8
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            // Material Icons "info".
                            text: String.fromCharCode(0xE88E)
                            font.family: Icons.family
                            font.pixelSize: 20
                            color: "black"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, page.width - 110)
                            wrapMode: Text.Wrap
                            text: page.t("qr_scanner_no_detect")
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "qrScannerBusy"
            anchors.fill: parent
            visible: !pageState.cameraError && (!pageState.ready || pageState.processing)
            color: Qt.rgba(0, 0, 0, 0.87)
            BusyIndicator {
                anchors.centerIn: parent
                running: parent.visible
            }
        }

        Column {
            objectName: "qrCameraError"
            visible: pageState.cameraError
            anchors.centerIn: parent
            width: parent.width - 60
            spacing: 14
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                // Material Icons "videocam_off".
                text: String.fromCharCode(0xE04C)
                font.family: Icons.family
                font.pixelSize: 64
                color: Qt.rgba(1, 1, 1, 0.7)
            }
            Text {
                objectName: "qrCameraErrorText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: pageState.cameraErrorKey.length > 0 ? page.t(pageState.cameraErrorKey) : ""
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 16
            }
        }
    }

    QrSuccessView {
        objectName: "qrScannerSuccess"
        visible: pageState.success
        x: 20
        width: page.width - 40
        description: pageState.successText
        onCompleted: AppRouter.popFrom(page)
    }
}

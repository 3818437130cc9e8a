import QtQuick
import QtQuick.Controls
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The device list page (route "unbind"): a progress bar while the status loads, then a table
// of the account's devices with an unbind button for every device but this one. The logic is
// DeviceListPageState's.
PageScaffold {
    id: page
    objectName: "deviceListPage"
    property var tokens: []
    property var login: undefined
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("device_unbind_title")

    readonly property DeviceListPageState state: DeviceListPageState {
        id: pageState
        view: page
        tokens: page.tokens
        login: page.login
    }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: table.height + 20
        clip: true

        Column {
            id: table
            width: page.width
            spacing: 0

            ProgressBar {
                objectName: "deviceListProgress"
                width: table.width
                height: 3
                indeterminate: true
                visible: pageState.statusLoading
            }

            Item {
                width: table.width
                height: 44
                Text {
                    objectName: "deviceHeader"
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.t("device")
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.pageTextColour
                }
                Text {
                    objectName: "deviceActionsHeader"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 110
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("device_actions")
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.pageTextColour
                }
            }

            // The delegate reads the page and its state by id.
            // qmllint disable unqualified
            Repeater {
                model: pageState.rows
                delegate: Item {
                    id: rowItem
                    required property var modelData
                    required property int index
                    objectName: "deviceRow_" + index
                    width: table.width
                    height: Math.max(lines.height, 40) + 16

                    Rectangle {
                        width: parent.width
                        height: 1
                        color: "#E0E0E0"
                    }
                    Column {
                        id: lines
                        x: 16
                        y: 8
                        width: rowItem.width - 160
                        spacing: 2
                        Text {
                            objectName: "deviceTitle_" + rowItem.index
                            width: lines.width
                            wrapMode: Text.Wrap
                            text: rowItem.modelData.title
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                            color: Theme.pageTextColour
                        }
                        Text {
                            width: lines.width
                            wrapMode: Text.Wrap
                            visible: rowItem.modelData.model.length > 0
                            text: rowItem.modelData.model
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.pageTextColour
                        }
                        Text {
                            width: lines.width
                            wrapMode: Text.Wrap
                            visible: rowItem.modelData.platformLine.length > 0
                            text: rowItem.modelData.platformLine
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.pageTextColour
                        }
                        Text {
                            objectName: "deviceLastUsed_" + rowItem.index
                            width: lines.width
                            wrapMode: Text.Wrap
                            text: rowItem.modelData.lastUsedLine
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.pageTextColour
                        }
                    }
                    Item {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 110
                        height: 40
                        Text {
                            objectName: "currentDevice_" + rowItem.index
                            anchors.centerIn: parent
                            visible: rowItem.modelData.current
                            text: page.t("current_device")
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                            color: Theme.pageTextColour
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            visible: !rowItem.modelData.current && rowItem.modelData.loading
                            running: visible
                        }
                        AppButton {
                            objectName: "unbindButton_" + rowItem.index
                            anchors.centerIn: parent
                            width: 100
                            height: 35
                            visible: !rowItem.modelData.current && !rowItem.modelData.loading
                            styleName: "primary"
                            bold: true
                            text: page.t("unbind")
                            onClicked: pageState.unbind(rowItem.index)
                        }
                    }
                }
            }
            // qmllint enable unqualified

            Item { width: 1; height: 16; visible: pageState.qrTilesShown }
            // The tiles read the page and its state by id.
            // qmllint disable unqualified
            Repeater {
                model: pageState.qrTilesShown ? [
                    { "route": "qrLoginScanner", "title": "scan_qr_code", "subtitle": "scan_qr_code_desc", "glyph": 0xE3C2 },
                    { "route": "qrLoginDisplay", "title": "show_qr_code", "subtitle": "show_qr_code_desc", "glyph": 0xE326 }
                ] : []
                delegate: Item {
                    id: tile
                    required property var modelData
                    objectName: "qrTile_" + tile.modelData.route
                    width: table.width
                    height: 68
                    Rectangle {
                        x: 16
                        width: 44
                        height: 44
                        radius: 22
                        anchors.verticalCenter: parent.verticalCenter
                        color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.15)
                        Text {
                            anchors.centerIn: parent
                            text: String.fromCharCode(tile.modelData.glyph)
                            font.family: Icons.family
                            font.pixelSize: 24
                            color: Theme.mainColour
                        }
                    }
                    Column {
                        x: 72
                        width: tile.width - 72 - 48
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            width: parent.width
                            elide: Text.ElideRight
                            text: page.t(tile.modelData.title)
                            color: Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: page.t(tile.modelData.subtitle)
                            color: Theme.pageTextColour
                            opacity: 0.7
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        // Material Icons "chevron_right".
                        text: String.fromCharCode(0xE5CC)
                        font.family: Icons.family
                        font.pixelSize: 24
                        color: Theme.pageTextColour
                    }
                    TapHandler { onTapped: pageState.openQrPage(tile.modelData.route) }
                }
            }
            // qmllint enable unqualified
        }
    }
}

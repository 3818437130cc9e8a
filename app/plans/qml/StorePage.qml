import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The page of the route "store": the remote notice bar, the regular and VIP tabs of plan
// cards (a progress bar over them while the catalogue loads), and, while a plan is chosen, the
// device count, the total (with a coupon the final price beside the struck base total), the VIP
// hint, the coupon field and the checkout button, the coupon's error line and its days line. The
// logic is StorePageState's.
PageScaffold {
    id: page
    objectName: "storePage"

    property string type: ""
    property string coupon: ""
    property string planId: ""
    property string planPid: ""
    property var devices: undefined

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("store_title")

    readonly property StorePageState pageState: StorePageState {
        view: page
        type: page.type
        coupon: page.coupon
        planId: page.planId
        planPid: page.planPid
        devices: page.devices
        onTabIndexChanged: tabs.currentIndex = page.pageState.tabIndex
    }
    readonly property var panel: page.pageState.panel
    readonly property var couponState: page.pageState.couponField

    // qmllint disable unqualified
    actions: [
        Component {
            AppButton {
                objectName: "storeUpgradeAction"
                visible: page.pageState.upgradeLabel.length > 0
                width: visible ? implicitWidth : 0
                styleName: "outlined"
                fontSize: 14
                text: page.pageState.upgradeLabel
                onClicked: page.pageState.openUpgrade()
            }
        }
    ]
    // qmllint enable unqualified

    Column {
        id: layout
        anchors.fill: parent

        Rectangle {
            id: notice
            objectName: "storeNoticeBar"
            visible: page.pageState.noticeBar.length > 0
            width: layout.width
            height: visible ? noticeText.implicitHeight + 16 : 0
            color: "#3DFFFFFF"
            Text {
                id: noticeText
                x: 12
                width: parent.width - 24
                anchors.verticalCenter: parent.verticalCenter
                text: page.pageState.noticeBar
                wrapMode: Text.Wrap
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: true
            }
        }

        TabBar {
            id: tabs
            objectName: "storeTabs"
            width: layout.width
            currentIndex: page.pageState.tabIndex
            background: Item {}
            TabButton {
                id: storeTabRegular
                objectName: "storeTabRegular"
                text: page.t("plan_regular")
                background: Item {}
                contentItem: Text {
                    text: storeTabRegular.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: tabs.currentIndex === 0 ? Theme.mainColour : Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                onClicked: page.pageState.onTabTapped(0)
            }
            TabButton {
                id: storeTabVip
                objectName: "storeTabVip"
                text: page.t("plan_vip")
                background: Item {}
                contentItem: Text {
                    text: storeTabVip.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: tabs.currentIndex === 1 ? Theme.mainColour : Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                onClicked: page.pageState.onTabTapped(1)
            }
        }
        Rectangle {
            width: layout.width
            height: 3
            color: "transparent"
            Rectangle {
                x: tabs.currentIndex * parent.width / 2
                width: parent.width / 2
                height: parent.height
                color: Theme.mainColour
                Behavior on x { NumberAnimation { duration: 150 } }
            }
        }

        Item {
            width: layout.width
            height: layout.height - notice.height - tabs.height - 3 - bottom.height

            StackLayout {
                anchors.fill: parent
                currentIndex: tabs.currentIndex
                PlanTile {
                    objectName: "regularPlanTile"
                    kind: "regular"
                    page: page.pageState
                    active: tabs.currentIndex === 0
                }
                PlanTile {
                    objectName: "vipPlanTile"
                    kind: "vip"
                    page: page.pageState
                    active: tabs.currentIndex === 1
                }
            }
            ProgressBar {
                objectName: "storeProgress"
                width: parent.width
                height: 3
                visible: StoreModel.loading
                indeterminate: true
            }
        }

        Rectangle {
            id: bottom
            objectName: "storeCheckoutPanel"
            visible: page.panel.shown === true
            width: layout.width
            height: visible ? panelColumn.implicitHeight + 24 : 0
            color: "white"

            Rectangle {
                width: parent.width
                height: 1
                color: "#E0E0E0"
            }

            Column {
                id: panelColumn
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 10

                Item {
                    width: panelColumn.width
                    height: 40
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Text {
                            objectName: "checkoutDeviceLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.panel.deviceLabel ?? ""
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        RoundButton {
                            objectName: "devicesMinus"
                            width: 32
                            height: 32
                            enabled: page.panel.canDecrease === true
                            contentItem: MaterialIcon {
                                named: 0xE15B
                                size: 18
                                color: parent.enabled ? Theme.mainColour : "#BDBDBD"
                            }
                            onClicked: page.pageState.changeDevices(-1)
                        }
                        Text {
                            objectName: "checkoutDevices"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 28
                            horizontalAlignment: Text.AlignHCenter
                            text: page.panel.devices !== undefined ? String(page.panel.devices) : ""
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                        RoundButton {
                            objectName: "devicesPlus"
                            width: 32
                            height: 32
                            enabled: page.panel.canIncrease === true
                            contentItem: MaterialIcon {
                                named: 0xE145
                                size: 18
                                color: parent.enabled ? Theme.mainColour : "#BDBDBD"
                            }
                            onClicked: page.pageState.changeDevices(1)
                        }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.panel.totalLabel ?? ""
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        Text {
                            objectName: "checkoutFinalTotal"
                            visible: page.panel.discount === true
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.panel.finalTotal ?? ""
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            objectName: "checkoutTotal"
                            visible: page.pageState.showsBaseTotal(page.width)
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.panel.total ?? ""
                            color: page.panel.discount === true ? "#E53935" : "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: page.panel.discount === true ? 12 : 14
                            font.bold: page.panel.discount !== true
                            font.strikeout: page.panel.discount === true
                        }
                    }
                }

                Row {
                    objectName: "vipHint"
                    visible: (page.panel.vipHint ?? "").length > 0
                    width: panelColumn.width
                    spacing: 6
                    MaterialIcon {
                        named: 0xF006E
                        size: 18
                        color: Theme.vipColour
                    }
                    Text {
                        objectName: "vipHintText"
                        width: panelColumn.width - 24
                        text: page.panel.vipHint ?? ""
                        wrapMode: Text.Wrap
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }

                Row {
                    id: checkoutRow
                    width: panelColumn.width
                    spacing: 10
                    CouponField {
                        id: couponField
                        visible: page.couponState.enabled === true
                        anchors.verticalCenter: parent.verticalCenter
                        width: implicitWidth
                        height: implicitHeight
                        pageState: page.pageState
                    }
                    AppButton {
                        objectName: "checkoutButton"
                        width: checkoutRow.width - (couponField.visible ? couponField.width + checkoutRow.spacing : 0)
                        styleName: "primary"
                        fontSize: 18
                        bold: true
                        text: page.panel.checkout ?? ""
                        onClicked: page.pageState.onCheckoutPressed()
                    }
                }

                Row {
                    objectName: "couponErrorLine"
                    visible: page.couponState.error === true
                    width: panelColumn.width
                    spacing: 4
                    MaterialIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        named: 0xE001
                        size: 12
                        color: "#E53935"
                    }
                    Text {
                        objectName: "couponErrorText"
                        width: panelColumn.width - 16
                        text: page.couponState.errorText ?? ""
                        wrapMode: Text.Wrap
                        color: "#E53935"
                        font.family: Theme.fontFamily
                        font.pixelSize: 10
                    }
                }

                Row {
                    objectName: "couponDaysLine"
                    visible: page.panel.extraTime === true
                    spacing: 6
                    Text {
                        text: page.panel.daysLabel ?? ""
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text {
                        objectName: "couponFinalDays"
                        text: page.panel.finalDays ?? ""
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                    }
                    Text {
                        objectName: "couponBaseDays"
                        text: page.panel.baseDays ?? ""
                        color: "#E53935"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        font.strikeout: true
                    }
                }
            }
        }
    }
}

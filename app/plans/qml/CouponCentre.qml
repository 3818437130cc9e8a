import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans
import Plenvik.AccountCentre

// The page of the routes "couponCenter" and "redeem": the coupons tab (the user's coupons, those
// not yet used first) and the store-credit tab (the redeem-code form and the user's cards).
// Leaving the store-credit tab releases the keyboard focus. The logic is CouponCentreState's.
PageScaffold {
    id: page
    objectName: "couponCentre"

    property int tab: 0
    property string code: ""

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("coupon_center_title")

    readonly property CouponCentreState pageState: CouponCentreState {
        view: page
        tab: page.tab
        code: page.code
    }

    Column {
        id: layout
        anchors.fill: parent

        TabBar {
            id: tabs
            objectName: "couponTabs"
            width: layout.width
            // The route's tab once: a binding would take the user back to it at every change of
            // the page's state (the status refresh after a redemption among them).
            Component.onCompleted: tabs.currentIndex = page.pageState.tab
            background: Item {}
            onCurrentIndexChanged: {
                // The redeem field never keeps the focus while the coupons tab is shown.
                if (tabs.currentIndex !== 1 && page.Window.activeFocusItem)
                    page.Window.activeFocusItem.focus = false
            }
            // qmllint disable unqualified
            Repeater {
                model: ["coupons_tab", "store_credit_tab"]
                delegate: TabButton {
                    id: tabButton
                    required property string modelData
                    required property int index
                    objectName: "couponTab_" + tabButton.index
                    text: page.t(tabButton.modelData)
                    background: Item {}
                    contentItem: Text {
                        text: tabButton.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: tabs.currentIndex === tabButton.index ? Theme.mainColour : Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                    }
                }
            }
            // qmllint enable unqualified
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
            }
        }

        StackLayout {
            width: layout.width
            height: layout.height - tabs.height - 3
            currentIndex: tabs.currentIndex

            // The coupons.
            Item {
                objectName: "couponsTab"
                ProgressBar {
                    objectName: "couponsProgress"
                    width: parent.width
                    height: 3
                    visible: page.pageState.couponsLoading
                    indeterminate: true
                }
                Text {
                    objectName: "couponsEmpty"
                    visible: !page.pageState.couponsLoading && page.pageState.coupons.length === 0
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 20
                    width: parent.width - 40
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("coupons_empty_msg")
                    wrapMode: Text.Wrap
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
                ListView {
                    id: couponList
                    objectName: "couponList"
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    clip: true
                    model: page.pageState.coupons
                    boundsBehavior: Flickable.StopAtBounds
                    // qmllint disable unqualified
                    delegate: CouponCard {
                        required property var modelData
                        required property int index
                        card: modelData
                        objectName: "couponCard_" + index
                        width: couponList.width
                        onUse: (code) => page.pageState.useCoupon(code)
                    }
                    // qmllint enable unqualified
                }
            }

            // The store credit: the redeem form and the header scroll with the cards, which are
            // made only while they show.
            ListView {
                id: creditList
                objectName: "storeCreditTab"
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: page.pageState.credits
                bottomMargin: 20
                // qmllint disable unqualified
                header: Column {
                    id: creditHeader
                    width: creditList.width
                    topPadding: 8
                    bottomPadding: 4
                    spacing: 8
                    RedeemCodeForm {
                        objectName: "couponCentreRedeemForm"
                        width: creditHeader.width
                        height: implicitHeight
                        initialCode: page.pageState.code
                    }
                    Rectangle {
                        x: 16
                        width: creditHeader.width - 32
                        height: 1
                        color: "#33808080"
                    }
                    Row {
                        x: 16
                        width: creditHeader.width - 32
                        height: 32
                        spacing: 8
                        MaterialIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xE13E
                            size: 20
                            color: Theme.mainColour
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 28 - countChip.width - 16
                            text: page.t("store_credit_my_cards_title")
                            elide: Text.ElideRight
                            color: Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                        Rectangle {
                            id: countChip
                            objectName: "storeCreditCount"
                            anchors.verticalCenter: parent.verticalCenter
                            width: countText.implicitWidth + 16
                            height: 24
                            radius: 12
                            color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.15)
                            Text {
                                id: countText
                                objectName: "storeCreditCountText"
                                anchors.centerIn: parent
                                text: page.pageState.creditsCount
                                color: Theme.mainColour
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                                font.bold: true
                            }
                        }
                    }
                    Rectangle {
                        readonly property string info: page.pageState.creditInfo
                        visible: info.length > 0
                        x: 16
                        width: creditHeader.width - 32
                        height: visible ? infoText.implicitHeight + 20 : 0
                        radius: 8
                        color: "#1F808080"
                        Text {
                            id: infoText
                            x: 36
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 46
                            text: parent.info
                            wrapMode: Text.Wrap
                            color: Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                        MaterialIcon {
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xE88E
                            size: 18
                            color: Theme.mainColour
                        }
                    }
                    ProgressBar {
                        objectName: "storeCreditProgress"
                        width: creditHeader.width
                        height: 3
                        visible: page.pageState.creditsLoading
                        indeterminate: true
                    }
                    Text {
                        objectName: "storeCreditEmpty"
                        visible: !page.pageState.creditsLoading && page.pageState.credits.length === 0
                        x: 20
                        width: creditHeader.width - 40
                        topPadding: 20
                        bottomPadding: 20
                        horizontalAlignment: Text.AlignHCenter
                        text: page.t("store_credit_empty_msg")
                        wrapMode: Text.Wrap
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                }
                delegate: Item {
                    id: creditRow
                    required property var modelData
                    required property int index
                    width: creditList.width
                    height: tile.implicitHeight + 8
                    StoreCreditCardTile {
                        id: tile
                        objectName: "storeCreditTile_" + creditRow.index
                        x: 16
                        y: 4
                        width: creditRow.width - 32
                        height: implicitHeight
                        credit: creditRow.modelData
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}

import QtQuick
import Plenvik.Shell

// The plan card of the Tivara and Plenvik themes: name, devices and data, days with the price
// per day, a box of the accent colour with the price and the discount, the badge, and a band
// across the top-right corner for recommended and popular plans. `card` is one map of
// PlanTileState.cards.
Rectangle {
    id: planCard
    objectName: "tivaraPlanCard"
    property var card: ({})
    readonly property color accent: planCard.card.accent ?? Theme.mainColour

    implicitHeight: Math.max(left.implicitHeight + 28, 100)
    radius: 12
    color: "white"
    border.width: 4
    border.color: planCard.card.selected === true ? planCard.accent : "white"
    clip: true

    Column {
        id: left
        x: 14
        y: 14
        width: planCard.width - 28 - 100 - 12 - 32 - 12
        spacing: 4
        Text {
            objectName: "planName"
            width: parent.width
            text: planCard.card.name ?? ""
            wrapMode: Text.Wrap
            color: planCard.accent
            font.family: Theme.fontFamily
            font.pixelSize: 17
            font.bold: true
        }
        Text {
            width: parent.width
            text: planCard.card.devicesLine ?? ""
            elide: Text.ElideRight
            color: "#424242"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Text {
            width: parent.width
            text: planCard.card.dataLine ?? ""
            elide: Text.ElideRight
            color: "#424242"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Flow {
            width: parent.width
            spacing: 6
            Text {
                objectName: "planDays"
                text: planCard.card.daysText ?? ""
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                visible: planCard.card.hasBonus === true
                text: planCard.card.baseDays ?? ""
                color: "#9E9E9E"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.strikeout: true
            }
            Text {
                objectName: "planUnitPrice"
                visible: (planCard.card.unitPriceLine ?? "").length > 0
                text: planCard.card.unitPriceLine ?? ""
                color: planCard.accent
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Text {
            width: parent.width
            visible: planCard.card.hasBonus === true
            text: planCard.card.bonusLine ?? ""
            wrapMode: Text.Wrap
            color: planCard.accent
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }

    Rectangle {
        objectName: "planPriceBox"
        width: 100
        height: 70
        radius: 8
        anchors.right: badge.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        color: planCard.accent
        Column {
            anchors.centerIn: parent
            width: parent.width - 8
            Text {
                objectName: "planPrice"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: planCard.card.price ?? ""
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 9
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: parent.width
                visible: (planCard.card.listPrice ?? "").length > 0
                horizontalAlignment: Text.AlignHCenter
                text: planCard.card.listPrice ?? ""
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.strikeout: true
            }
            Text {
                objectName: "planDiscount"
                width: parent.width
                visible: (planCard.card.discountLine ?? "").length > 0
                horizontalAlignment: Text.AlignHCenter
                text: planCard.card.discountLine ?? ""
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.bold: true
            }
        }
    }

    ResolvedAssetImage {
        id: badge
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        assetTemplate: planCard.card.vip === true ? "assets/images/themes/{{theme}}/vip_badge.png"
                                              : "assets/images/themes/{{theme}}/regular_badge.png"
        // qmllint disable unqualified
            fallback: Component { BadgeIcon { kind: planCard.card.vip === true ? "vip" : "regular" } }
            // qmllint enable unqualified
    }

    Rectangle {
        objectName: "planRibbon"
        visible: (planCard.card.ribbon ?? "").length > 0
        width: 120
        height: 20
        x: planCard.width - 86
        y: 14
        rotation: 45
        color: planCard.card.bandColour ?? "transparent"
        Text {
            anchors.centerIn: parent
            width: 60
            horizontalAlignment: Text.AlignHCenter
            text: planCard.card.ribbon ?? ""
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 7
            color: "#F9F8F3"
            font.family: Theme.fontFamily
            font.pixelSize: 10
            font.bold: true
        }
    }
}

import QtQuick
import Plenvik.Shell

// The plan card of the Quorvane theme: badge, name, data and devices, days with their bonus,
// and the price in a disc of the accent colour at the right edge. `card` is one map of
// PlanTileState.cards.
Rectangle {
    id: planCard
    objectName: "zeltPlanCard"
    property var card: ({})
    readonly property color accent: planCard.card.accent ?? Theme.mainColour

    implicitHeight: Math.max(content.implicitHeight + 28, 100)
    radius: 16
    color: "white"
    border.width: 4
    border.color: planCard.card.selected === true ? planCard.accent : "white"
    clip: true

    Image {
        x: planCard.border.width
        y: planCard.border.width
        width: planCard.width - 2 * planCard.border.width
        fillMode: Image.PreserveAspectFit
        verticalAlignment: Image.AlignTop
        source: Assets.resolve(planCard.card.background ?? "")
        opacity: 0.6
    }

    Row {
        id: content
        x: 14
        y: 14
        width: planCard.width - 28 - 86
        spacing: 10

        ResolvedAssetImage {
            width: 32
            height: 32
            assetTemplate: planCard.card.vip === true ? "assets/images/themes/{{theme}}/vip_badge.png"
                                                  : "assets/images/themes/{{theme}}/regular_badge.png"
            // qmllint disable unqualified
            fallback: Component { BadgeIcon { kind: planCard.card.vip === true ? "vip" : "regular" } }
            // qmllint enable unqualified
        }
        Column {
            width: content.width - 32 - 10 - days.width - 10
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
                text: planCard.card.dataLine ?? ""
                elide: Text.ElideRight
                color: "#424242"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Text {
                width: parent.width
                text: planCard.card.devicesLine ?? ""
                elide: Text.ElideRight
                color: "#424242"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        Column {
            id: days
            width: Math.min(110, Math.max(daysText.implicitWidth, bonusText.implicitWidth))
            spacing: 2
            Text {
                anchors.right: parent.right
                visible: planCard.card.hasBonus === true
                text: planCard.card.baseDays ?? ""
                color: "#9E9E9E"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.strikeout: true
            }
            Text {
                id: daysText
                objectName: "planDays"
                anchors.right: parent.right
                text: planCard.card.daysText ?? ""
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                id: bonusText
                anchors.right: parent.right
                width: Math.min(implicitWidth, 110)
                horizontalAlignment: Text.AlignRight
                visible: planCard.card.hasBonus === true
                text: planCard.card.bonusLine ?? ""
                wrapMode: Text.Wrap
                color: planCard.accent
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
    }

    Rectangle {
        objectName: "planPriceDisc"
        width: 70
        height: 70
        radius: 35
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        color: planCard.accent
        Image {
            anchors.fill: parent
            source: Assets.resolve("assets/images/themes/quorvane/plan_price_bg.png")
            fillMode: Image.PreserveAspectFit
        }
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
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                width: parent.width
                visible: (planCard.card.listPrice ?? "").length > 0
                horizontalAlignment: Text.AlignHCenter
                text: planCard.card.listPrice ?? ""
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.strikeout: true
            }
        }
    }

    Rectangle {
        objectName: "planRibbon"
        visible: (planCard.card.ribbon ?? "").length > 0
        anchors.right: parent.right
        anchors.top: parent.top
        width: ribbonText.implicitWidth + 16
        height: 20
        radius: 4
        color: planCard.card.ribbonColour ?? "transparent"
        Text {
            id: ribbonText
            anchors.centerIn: parent
            text: planCard.card.ribbon ?? ""
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 11
            font.bold: true
        }
    }
}

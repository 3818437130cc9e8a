import QtQuick
import Plenvik.Shell

// One coupon of the coupon centre: the discount label in a tinted box, the code, description,
// minimum spend and date, and the use button (a used coupon: a grey chip, the card at half
// opacity). `card` is a map of couponCard().
Rectangle {
    id: couponCard
    objectName: "couponCard"

    required property var card
    signal use(string code)

    readonly property bool used: couponCard.card.used === true
    readonly property color ink: Theme.pageTextColour
    implicitHeight: Math.max(box.height, middle.implicitHeight) + 24
    radius: 10
    color: Theme.quorvane ? "#26FFFFFF" : "white"
    border.width: 1
    border.color: "#1F000000"
    opacity: couponCard.used ? 0.5 : 1

    Rectangle {
        id: box
        objectName: "couponLabelBox"
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(64, labelColumn.implicitWidth + 12)
        height: Math.max(64, labelColumn.implicitHeight + 12)
        radius: 12
        color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.15)
        border.width: 1
        border.color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.5)
        Column {
            id: labelColumn
            anchors.centerIn: parent
            Text {
                objectName: "couponLabel"
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: couponCard.card.label ?? ""
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: couponCard.card.multiLine === true ? 20 : 16
                font.bold: true
            }
            Text {
                visible: couponCard.card.multiLine === true
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: couponCard.card.labelRest ?? ""
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
    }

    Column {
        id: middle
        anchors.left: box.right
        anchors.leftMargin: 12
        anchors.right: trailing.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            objectName: "couponCode"
            width: parent.width
            text: couponCard.card.code ?? ""
            elide: Text.ElideRight
            color: couponCard.ink
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            visible: text.length > 0
            width: parent.width
            text: couponCard.card.desc ?? ""
            wrapMode: Text.Wrap
            color: couponCard.ink
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Text {
            objectName: "couponMinSpend"
            visible: text.length > 0
            width: parent.width
            text: couponCard.card.minSpend ?? ""
            color: couponCard.ink
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Text {
            objectName: "couponDate"
            visible: text.length > 0
            width: parent.width
            text: couponCard.card.dateLine ?? ""
            color: couponCard.ink
            opacity: 0.75
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }

    Item {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: couponCard.used ? usedChip.width : 80
        height: 35
        AppButton {
            objectName: "couponUse"
            visible: !couponCard.used
            anchors.fill: parent
            styleName: "outlined"
            fontSize: 13
            text: couponCard.card.useLabel ?? ""
            onClicked: couponCard.use(couponCard.card.code)
        }
        Rectangle {
            id: usedChip
            objectName: "couponUsedChip"
            visible: couponCard.used
            anchors.verticalCenter: parent.verticalCenter
            width: usedText.implicitWidth + 20
            height: 27
            radius: 13.5
            color: "#BDBDBD"
            Text {
                id: usedText
                anchors.centerIn: parent
                text: couponCard.card.usedLabel ?? ""
                color: "#424242"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell

// The home screen's shortcut to the share page: the share icon and "share_home" in a compact
// outlined button, side by side in the default theme, the icon above the label in the others.
Button {
    id: card
    objectName: "shareHomeCard"
    readonly property bool quorvane: Theme.quorvane
    readonly property color labelColour: card.quorvane ? (card.activeFocus ? "black" : "white") : "black"

    implicitHeight: Math.max(42, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: card.quorvane ? 10 : 2
    rightPadding: card.quorvane ? 10 : 2
    topPadding: 6
    bottomPadding: 6
    onClicked: AppRouter.navigate("share", card, {})

    background: Rectangle {
        radius: 8
        color: card.activeFocus ? Theme.focusColour : "transparent"
        border.width: 1.7
        border.color: Theme.mainColour
    }
    contentItem: Item {
        implicitWidth: card.quorvane ? 124 : tall.implicitWidth
        implicitHeight: card.quorvane ? wide.implicitHeight : tall.implicitHeight
        // Icon and label side by side, the free space between them.
        Row {
            id: wide
            visible: card.quorvane
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            spacing: 4
            MaterialIcon { id: icon1; anchors.verticalCenter: parent.verticalCenter; named: 0xE593; size: 20; color: Theme.mainColour }
            Text {
                id: label1
                objectName: "shareHomeLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(implicitWidth, wide.width - icon1.width - wide.spacing)
                text: LocaleModel.language ? LocaleModel.text("share_home") : ""
                color: card.labelColour
                font.family: Theme.fontFamily
                font.pixelSize: 10
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
            }
        }
        Column {
            id: tall
            visible: !card.quorvane
            anchors.centerIn: parent
            spacing: 2
            MaterialIcon { anchors.horizontalCenter: parent.horizontalCenter; named: 0xE45C; size: 20; color: Theme.mainColour }
            Text {
                objectName: "shareHomeLabelTall"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.max(40, implicitWidth)
                text: LocaleModel.language ? LocaleModel.text("share_home") : ""
                color: card.labelColour
                font.family: Theme.fontFamily
                font.pixelSize: 8
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}

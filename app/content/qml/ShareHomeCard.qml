import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The home screen's shortcut to the share page: the share icon and "share_home" in a compact
// outlined button, side by side in the default theme (the free space between them), the icon
// above the label in the others. Enter, space or a click opens the route "share".
FocusScope {
    id: card
    objectName: "shareHomeCard"
    readonly property bool quorvane: Theme.quorvane
    readonly property color labelColour: card.quorvane ? (card.activeFocus ? "black" : "white") : "black"
    readonly property string label: LocaleModel.language ? LocaleModel.text("share_home") : ""

    activeFocusOnTab: true
    implicitWidth: card.quorvane ? 124 : Math.max(40, tall.implicitWidth) + 4
    implicitHeight: Math.max(42, (card.quorvane ? wide.implicitHeight : tall.implicitHeight) + 12)

    function press() {
        AppRouter.navigate("share", card, {})
    }
    Keys.onReturnPressed: card.press()
    Keys.onSpacePressed: card.press()

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: card.activeFocus ? Theme.focusColour : "transparent"
        border.width: 1.7
        border.color: Theme.mainColour
    }
    Row {
        id: wide
        visible: card.quorvane
        x: 10
        width: card.width - 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        MaterialIcon { id: icon; anchors.verticalCenter: parent.verticalCenter; named: 0xE593; size: 20; color: Theme.mainColour }
        Text {
            objectName: "shareHomeLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(implicitWidth, wide.width - icon.width - wide.spacing)
            text: card.label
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
            text: card.label
            color: card.labelColour
            font.family: Theme.fontFamily
            font.pixelSize: 8
            horizontalAlignment: Text.AlignHCenter
        }
    }
    TapHandler { onTapped: card.press() }
}

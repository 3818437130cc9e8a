import QtQuick
import Plenvik.Shell

// One of the login page's two main tabs: an icon and a label; the selected tab is bold, outlined
// and tinted in the theme's colour. It takes the keyboard focus and is activated with Enter or
// Space.
FocusScope {
    id: tab
    property int glyph: 0
    property string label: ""
    property bool selected: false
    signal activated()

    height: 44
    activeFocusOnTab: true
    Keys.onReturnPressed: tab.activated()
    Keys.onEnterPressed: tab.activated()
    Keys.onSpacePressed: tab.activated()

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: tab.selected ? Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.12) : "transparent"
        border.width: tab.activeFocus ? 2 : 1
        border.color: tab.selected || tab.activeFocus ? Theme.mainColour : "#BDBDBD"
    }
    Row {
        anchors.centerIn: parent
        spacing: 6
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: String.fromCharCode(tab.glyph)
            font.family: Icons.family
            font.pixelSize: 20
            color: tab.selected ? Theme.mainColour : Theme.pageTextColour
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: tab.label
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: tab.selected
            color: tab.selected ? Theme.mainColour : Theme.pageTextColour
        }
    }
    TapHandler { onTapped: tab.activated() }
}

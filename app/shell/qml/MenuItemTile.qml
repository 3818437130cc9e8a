import QtQuick
import Plenvik.Shell

// One row of a menu group: icon, title, trailing text and trailing icon (a chevron unless the
// item names its own).
Item {
    id: tile

    property string title: ""
    property var trailingText: undefined
    property var colour: undefined
    property var fontSize: undefined
    property var icon: undefined
    property var trailingIcon: undefined
    property real scale: 1
    signal tapped()

    readonly property color dim: Theme.quorvane ? "#8AFFFFFF" : "#8A000000"
    readonly property color titleColour: tile.colour !== undefined ? tile.colour : (Theme.quorvane ? "white" : "black")
    readonly property color sideColour: tile.colour !== undefined ? tile.colour : tile.dim

    implicitHeight: Math.max(48, label.implicitHeight + 16)
    opacity: tile.enabled ? 1 : 0.5

    Text {
        id: leadingIcon
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        visible: tile.icon !== undefined && tile.icon !== null && tile.icon.glyph !== undefined
        text: visible ? tile.icon.glyph : ""
        font.family: Icons.family
        font.pixelSize: 24 * tile.scale
        color: tile.sideColour
    }

    Text {
        id: label
        objectName: "menuTileTitle"
        anchors.left: leadingIcon.visible ? leadingIcon.right : parent.left
        anchors.leftMargin: 16
        anchors.right: trailing.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: tile.title
        color: tile.titleColour
        font.family: Theme.fontFamily
        font.pixelSize: tile.fontSize !== undefined ? tile.fontSize : 14 * tile.scale
        elide: Text.ElideRight
    }

    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Text {
            objectName: "menuTileTrailing"
            visible: tile.trailingText !== undefined
            anchors.verticalCenter: parent.verticalCenter
            text: tile.trailingText !== undefined ? tile.trailingText : ""
            color: tile.sideColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: tile.trailingIcon !== undefined && tile.trailingIcon !== null && tile.trailingIcon.glyph !== undefined
                  ? tile.trailingIcon.glyph : Icons.glyph(0xE15F)
            font.family: Icons.family
            font.pixelSize: 24 * tile.scale
            color: tile.sideColour
            transform: Scale {
                origin.x: 12
                xScale: tile.LayoutMirroring.enabled ? -1 : 1
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: tile.enabled
        onClicked: tile.tapped()
    }
}

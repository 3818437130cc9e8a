import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// A text button of the error view: a semibold label in the given colour.
Button {
    id: button
    property string label: ""
    property color colour: "black"
    flat: true
    contentItem: Text {
        text: button.label
        color: button.colour
        font.pixelSize: 14
        font.weight: Font.DemiBold
        font.family: ChatScope.fontFamily
        horizontalAlignment: Text.AlignHCenter
    }
    background: Rectangle {
        radius: 8
        color: button.down ? Qt.rgba(button.colour.r, button.colour.g, button.colour.b, 0.12) : "transparent"
    }
}

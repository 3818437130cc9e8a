import QtQuick
import Plenvik.Screens

// The round button around the connect ring: a glow of `glowColor` (blur `blurRadius`, spread
// 10) that fades in and out over 300 ms, a press overlay and a tap area of the same round
// shape; `tapped` runs the tap action.
Item {
    id: button

    property color glowColor: "transparent"
    property real blurRadius: 0
    property real spreadRadius: 10
    property real cornerRadius: 150
    default property alias content: centre.data
    signal tapped()

    width: 150
    height: 150

    GlowBox {
        id: glow
        objectName: "glowButtonGlow"
        anchors.centerIn: parent
        width: button.width + 2 * (button.spreadRadius + button.blurRadius)
        height: button.height + 2 * (button.spreadRadius + button.blurRadius)
        boxWidth: button.width
        boxHeight: button.height
        color: button.glowColor
        blurRadius: button.blurRadius
        spreadRadius: button.spreadRadius
        cornerRadius: button.cornerRadius
        Behavior on color { ColorAnimation { duration: 300; easing.type: Easing.Linear } }
        Behavior on blurRadius { NumberAnimation { duration: 300; easing.type: Easing.Linear } }
    }

    Rectangle {
        anchors.fill: parent
        radius: Math.min(button.cornerRadius, width / 2)
        color: "#ffffff"
        opacity: tap.pressed ? 0.12 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }

    Item {
        id: centre
        anchors.fill: parent
    }

    MouseArea {
        id: tap
        objectName: "glowButtonTap"
        anchors.fill: parent
        onClicked: button.tapped()
    }
}

import QtQuick
import Plenvik.Wendle

// A centred notice in a rounded pill with a faint border, with an optional dot before it.
Rectangle {
    id: pill
    property string text: ""
    property color dotColour: "transparent"
    property real fontSize: 13
    property real textOpacity: 0.75
    readonly property var theme: ChatScope.theme
    readonly property bool hasDot: pill.dotColour.a > 0

    readonly property real dotSpace: pill.hasDot ? 14 : 0
    implicitWidth: Math.min(label.implicitWidth + pill.dotSpace + 24, parent ? parent.width - 32 : 400)
    implicitHeight: content.implicitHeight + 10
    width: implicitWidth
    height: implicitHeight
    radius: 20
    color: Qt.rgba(pill.theme.surface.r, pill.theme.surface.g, pill.theme.surface.b, 0.9)
    border.width: 1
    border.color: Qt.rgba(pill.theme.onSurface.r, pill.theme.onSurface.g, pill.theme.onSurface.b, 0.08)

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            visible: pill.hasDot
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: pill.dotColour
        }
        Text {
            id: label
            objectName: "noticeText"
            width: Math.min(implicitWidth, pill.width - 24 - pill.dotSpace)
            text: pill.text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Qt.rgba(pill.theme.onSurface.r, pill.theme.onSurface.g, pill.theme.onSurface.b, pill.textOpacity)
            font.pixelSize: pill.fontSize
            font.family: ChatScope.fontFamily
        }
    }
}

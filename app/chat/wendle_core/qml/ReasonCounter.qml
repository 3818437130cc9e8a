import QtQuick
import Plenvik.Wendle

// The reason field's count: nothing below 400 code points, from there "count/500".
Item {
    id: counter
    property string text: ""
    property color color: "#61000000"
    property string fontFamily: ""
    readonly property int count: ChatInputFilter.codePoints(counter.text)
    implicitHeight: label.implicitHeight
    implicitWidth: label.visible ? label.implicitWidth : 0

    Text {
        id: label
        objectName: "reasonCounterText"
        anchors.verticalCenter: parent.verticalCenter
        visible: counter.count >= 400
        text: counter.count + "/500"
        color: counter.color
        font.pixelSize: 11
        font.family: counter.fontFamily
    }
}

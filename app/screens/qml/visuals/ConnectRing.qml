import QtQuick
import Plenvik.Screens

// The connect control's ring: a square of `size` holding the connection picture (the default
// children, inset by `childBottomPadding`) under the dashed ring, which spins while
// `spinning` (backwards when `reverse`) and stops where it is otherwise.
Item {
    id: ring

    property color color: "white"
    property real size: 140
    property real strokeWidth: 10
    property real childBottomPadding: 10
    property int dashCount: 12
    property bool spinning: false
    property bool reverse: false
    readonly property alias angle: painter.angle
    readonly property alias ticking: painter.ticking
    default property alias content: holder.data

    width: size
    height: size

    Item {
        id: holder
        anchors.fill: parent
        anchors.bottomMargin: ring.childBottomPadding
    }

    DashedRing {
        id: painter
        objectName: "connectRingPainter"
        anchors.fill: parent
        color: ring.color
        strokeWidth: ring.strokeWidth
        dashCount: ring.dashCount
        spinning: ring.spinning
        reverse: ring.reverse
    }
}

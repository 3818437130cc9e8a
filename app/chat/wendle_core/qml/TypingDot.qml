import QtQuick
import Plenvik.Wendle

// One dot of the awaiting-reply indicator: lifted by up to 4 points and brighter with its lift.
Item {
    id: dot
    property real value: 0
    property real phase: 0
    property color colour: "#FF000000"
    readonly property real lift: ChatFormat.typingDotLift(dot.value, dot.phase)
    width: 7
    height: 11
    Rectangle {
        objectName: "typingDot"
        y: 4 - 4 * dot.lift
        width: 7
        height: 7
        radius: 3.5
        color: dot.colour
        opacity: 0.4 + 0.6 * dot.lift
    }
}

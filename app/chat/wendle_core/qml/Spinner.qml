import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// A small progress spinner in one colour: an arc that turns while it is shown.
Item {
    id: spinner
    property color colour: "#FF000000"
    implicitWidth: 24
    implicitHeight: 24

    ChatArc {
        id: arc
        anchors.fill: parent
        colour: spinner.colour
        lineWidth: Math.max(1.5, Math.min(spinner.width, spinner.height) / 10)
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.visible && RootStatus.animationsEnabled
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The wide submit button of the forms. While its page's action runs (busy) its 3-second run
// moves forward: over the first 15 % the bar shrinks linearly from its full width (400) to a
// 50 × 50 square, and from a width of 75 down the label gives way to a thin spinner; when the
// action ends the run goes back. Not focused it is filled with the theme's main colour (label
// white, black in the Tivara theme alone); focused it is white with a border in the main colour and a
// black label. A press while busy is ignored.
Button {
    id: button
    objectName: "actionButton"
    property bool busy: false
    // Where the run stands, 0 to 1 (the animation drives it; tests set it).
    property real progress: 0
    property real fullWidth: 400
    property real fontSize: 20
    property color labelColour: Theme.word === "tivara" ? "black" : "white"
    readonly property real shrink: Math.min(button.progress / 0.15, 1)
    readonly property bool showsLabel: button.width > 75
    signal activated()

    width: button.fullWidth - (button.fullWidth - 50) * button.shrink
    height: 50
    padding: 0
    onClicked: if (!button.busy) button.activated()
    onBusyChanged: {
        run.stop()
        run.from = button.progress
        run.to = button.busy ? 1 : 0
        run.duration = 3000 * Math.abs(run.to - run.from)
        run.start()
    }
    NumberAnimation {
        id: run
        target: button
        property: "progress"
        easing.type: Easing.Linear
    }

    contentItem: Item {
        Text {
            objectName: "actionButtonLabel"
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            visible: button.showsLabel
            text: button.text
            color: button.activeFocus ? "black" : button.labelColour
            font.family: Theme.fontFamily
            font.pixelSize: button.fontSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideNone
            clip: true
        }
        // The thin spinner: a ring of line width 1 with a dot running round it.
        Item {
            objectName: "actionButtonBusy"
            anchors.centerIn: parent
            width: 30
            height: 30
            visible: !button.showsLabel
            RotationAnimator on rotation {
                running: !button.showsLabel
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 1
                border.color: button.activeFocus ? Theme.mainColour : "white"
            }
            Rectangle {
                width: 6
                height: 6
                radius: 3
                x: parent.width / 2 - 3
                y: -2
                color: button.activeFocus ? Theme.mainColour : "white"
            }
        }
    }
    background: Rectangle {
        objectName: "actionButtonBackground"
        color: button.activeFocus ? "white" : Theme.mainColour
        radius: Theme.buttonRadius
        border.width: button.activeFocus ? 2 : 0
        border.color: Theme.mainColour
    }
}

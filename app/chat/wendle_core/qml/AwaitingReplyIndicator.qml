import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// The staff side's "typing" bubble after the customer's message, with the responder's label.
Item {
    id: indicator
    objectName: "awaitingReply"
    property string label: ""
    readonly property var theme: ChatScope.theme
    implicitHeight: column.implicitHeight + 12

    Column {
        id: column
        x: 12
        y: 6
        spacing: 4
        Text {
            objectName: "awaitingLabel"
            visible: indicator.label.length > 0
            text: indicator.label
            color: indicator.theme.subtle
            font.pixelSize: 12
            font.family: ChatScope.fontFamily
        }
        ChatBubbleShape {
            width: dots.implicitWidth + 28
            height: dots.implicitHeight + 24
            fill: Qt.rgba(indicator.theme.surface.r, indicator.theme.surface.g, indicator.theme.surface.b, 0.9)
            smallCorner: ChatImage.BottomLeft
            Row {
                id: dots
                anchors.centerIn: parent
                spacing: 4
                // qmllint disable unqualified
                Repeater {
                    model: [0, 0.15, 0.3]
                    TypingDot {
                        required property real modelData
                        value: cycle.value
                        phase: modelData
                        colour: indicator.theme.onSurface
                    }
                }
                // qmllint enable unqualified
            }
        }
    }

    // One cycle every 1.2 s while the row is shown.
    QtObject {
        id: cycle
        property real value: 0
    }
    NumberAnimation {
        target: cycle
        property: "value"
        from: 0
        to: 1
        duration: 1200
        loops: Animation.Infinite
        running: indicator.visible && RootStatus.animationsEnabled
    }
}

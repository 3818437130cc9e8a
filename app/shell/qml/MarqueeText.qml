import QtQuick
import Plenvik.Shell

// One line of text that scrolls (100 logical pixels per second, 50 of blank between repeats)
// when it does not fit the offered width, and is cut with an ellipsis otherwise. Without a
// usable width it shows nothing.
Item {
    id: marquee
    objectName: "marqueeText"
    property string text: ""
    property font font: Qt.font({ family: Theme.fontFamily, pixelSize: 14 })
    property color color: Theme.pageTextColour
    readonly property bool usable: isFinite(marquee.width) && marquee.width > 0
    readonly property bool scrolling: marquee.usable && metrics.advanceWidth > marquee.width

    implicitHeight: metrics.height
    clip: true

    TextMetrics {
        id: metrics
        text: marquee.text
        font: marquee.font
    }

    Text {
        objectName: "marqueeStatic"
        visible: marquee.usable && !marquee.scrolling
        width: marquee.width
        text: marquee.text
        font: marquee.font
        color: marquee.color
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Row {
        id: ticker
        objectName: "marqueeTicker"
        visible: marquee.scrolling
        spacing: 50
        // qmllint disable unqualified
        Repeater {
            model: 2
            delegate: Text {
                text: marquee.text
                font: marquee.font
                color: marquee.color
            }
        }
        // qmllint enable unqualified
        NumberAnimation on x {
            running: marquee.scrolling && RootStatus.animationsEnabled
            from: 0
            to: -(metrics.advanceWidth + 50)
            duration: (metrics.advanceWidth + 50) * 10
            loops: Animation.Infinite
        }
    }

    onTextChanged: ticker.x = 0
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// An image attachment on a black page, fitted to the window; pinch or the wheel zooms, a drag
// pans. The close button returns to the chat.
Rectangle {
    id: page
    objectName: "imageViewerPage"
    property string source: ""
    property bool local: false
    color: "black"

    readonly property real minZoom: 1
    readonly property real maxZoom: 5
    property real zoom: 1

    function zoomAt(factor, x, y) {
        const next = Math.max(page.minZoom, Math.min(page.maxZoom, page.zoom * factor))
        if (next === page.zoom) return
        // Keep the point under the pointer where it is.
        const cx = (flick.contentX + x) / page.zoom
        const cy = (flick.contentY + y) / page.zoom
        page.zoom = next
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, cx * next - x))
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, cy * next - y))
    }

    Flickable {
        id: flick
        objectName: "imageViewerFlick"
        anchors.fill: parent
        contentWidth: page.width * page.zoom
        contentHeight: page.height * page.zoom
        boundsBehavior: Flickable.StopAtBounds
        interactive: page.zoom > 1
        clip: true

        ChatImage {
            id: image
            objectName: "viewerImage"
            width: flick.contentWidth
            height: flick.contentHeight
            source: page.source
            local: page.local
            decodeWidth: 2560
            fillMode: ChatImage.Fit
        }
        PinchHandler {
            id: pinch
            target: null
            property real lastScale: 1
            onActiveChanged: pinch.lastScale = 1
            onActiveScaleChanged: {
                page.zoomAt(pinch.activeScale / pinch.lastScale, pinch.centroid.position.x, pinch.centroid.position.y)
                pinch.lastScale = pinch.activeScale
            }
        }
        WheelHandler {
            target: null
            onWheel: (event) => page.zoomAt(event.angleDelta.y > 0 ? 1.2 : 1 / 1.2, event.x, event.y)
        }
    }

    Spinner {
        anchors.centerIn: parent
        visible: image.status === ChatImage.Loading
        width: 40
        height: 40
        colour: "white"
    }
    MaterialIcon {
        objectName: "viewerBroken"
        anchors.centerIn: parent
        visible: image.status === ChatImage.Broken
        named: ChatIcons.brokenImage
        size: 56
        color: Qt.rgba(1, 1, 1, 0.6)
    }

    ToolButton {
        objectName: "imageViewerClose"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        contentItem: MaterialIcon { named: ChatIcons.close; size: 26; color: "white" }
        background: Item {}
        onClicked: AppRouter.popFrom(page)
    }
}

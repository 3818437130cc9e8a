import QtQuick
import Plenvik.Shell

// A vertical scroll view that shows a hint at its top edge while content lies above and at its
// bottom edge while content lies below. Both edges count as reached until the first scroll, so
// content that fits shows no hint.
Flickable {
    id: view
    objectName: "edgeHintScrollView"

    property bool atTop: true
    property bool atBottom: true
    property color hintColour: Theme.quorvane ? "white" : "#757575"

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    onContentYChanged: view.updateEdges()

    function updateEdges() {
        const top = view.contentY <= view.originY + 0.5
        const bottom = view.contentY >= view.originY + view.contentHeight - view.height - 0.5
        if (top !== view.atTop)
            view.atTop = top
        if (bottom !== view.atBottom)
            view.atBottom = bottom
    }

    // The hints stand over the view, not in its scrolling content.
    MaterialIcon {
        objectName: "edgeHintTop"
        parent: view
        visible: !view.atTop
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        named: 0xE5CE
        size: 24
        color: view.hintColour
    }
    MaterialIcon {
        objectName: "edgeHintBottom"
        parent: view
        visible: !view.atBottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        named: 0xE5CF
        size: 24
        color: view.hintColour
    }
}

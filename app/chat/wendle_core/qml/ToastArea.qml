import QtQuick
import Plenvik.Wendle

// The page's toast at the bottom of the conversation, at most 420 wide; a newer toast replaces
// the shown one with a 180 ms cross-fade. It takes no pointer input.
Item {
    id: area
    objectName: "toastArea"
    property var toast: ({})
    readonly property bool shown: area.toast.text !== undefined
    height: Math.max(first.height, second.height)
    enabled: false

    // Two cards take turns: the newest shows, the other fades out.
    property bool firstIsCurrent: false
    onToastChanged: {
        if (!area.shown) return
        area.firstIsCurrent = !area.firstIsCurrent
        const card = area.firstIsCurrent ? first : second
        card.text = area.toast.text || ""
        card.isError = area.toast.isError === true
    }

    ChatToast {
        id: first
        objectName: "chatToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        width: Math.min(implicitWidth, area.width, 420)
        opacity: area.shown && area.firstIsCurrent ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }
    }
    ChatToast {
        id: second
        objectName: "chatToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        width: Math.min(implicitWidth, area.width, 420)
        opacity: area.shown && !area.firstIsCurrent ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }
    }
}

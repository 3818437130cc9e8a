import QtQuick
import Plenvik.Shell
import Plenvik.Content

// A pop-up ad over the whole window: full-screen on black (mode 0; a click anywhere is the ad's
// click), a centred dialog over a dimmed window (mode 1), or the same dialog without the dimming
// (mode 2).
Item {
    id: popup
    objectName: "popupAd"

    required property OverlayEntry overlayEntry
    required property AdSlotState slot

    Rectangle {
        objectName: "popupAdBarrier"
        anchors.fill: parent
        visible: popup.slot.mode !== 2
        color: popup.slot.mode === 0 ? "black" : Qt.rgba(0, 0, 0, 138 / 255)
        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (popup.slot.mode === 0)
                    popup.slot.click()
            }
        }
    }

    Rectangle {
        id: frame
        objectName: "popupAdFrame"
        readonly property bool fullScreen: popup.slot.mode === 0
        anchors.centerIn: parent
        width: frame.fullScreen ? popup.width : Math.min(popup.width - 48, 380)
        height: frame.fullScreen ? popup.height : Math.min(popup.height - 96, slotView.implicitHeight)
        color: frame.fullScreen ? "black" : "white"
        radius: frame.fullScreen ? 0 : 8
        clip: true

        AdSlot {
            id: slotView
            width: frame.width
            height: frame.fullScreen ? frame.height : frame.height
            slot: popup.slot
            maxHeight: frame.fullScreen ? popup.height : popup.height - 96
        }
    }
}

import QtQuick
import Plenvik.Content

// The banner of a region in a screen: the region's current ad, picked again when its time is
// over and whenever what the screen shows changes. Nothing (height 0) while there is no ad.
Item {
    id: banner
    objectName: "adBanner_" + banner.region

    property alias region: host.region
    // An anchored banner's height limit, set by the host screen; -1: none.
    property real maxHeight: -1
    readonly property bool showing: host.slot.showing
    readonly property bool anchored: host.slot.showing && host.slot.anchored
    readonly property AdSlotState slot: host.slot

    visible: banner.showing && slotView.implicitHeight > 0
    implicitHeight: banner.showing ? slotView.implicitHeight : 0

    AdBannerState { id: host }

    AdSlot {
        id: slotView
        width: banner.width
        height: implicitHeight
        slot: host.slot
        maxHeight: banner.maxHeight
    }
}

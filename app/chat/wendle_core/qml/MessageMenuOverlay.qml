import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// The message context menu in the root overlay: a transparent layer whose presses close it, and
// a Menu at the pointer with the entries it was given, in their order. Escape closes it too.
Item {
    id: overlay
    objectName: "messageMenuOverlay"
    property OverlayEntry overlayEntry: null
    property real pointX: 0
    property real pointY: 0
    property var entries: []
    property var theme: ({})
    property string fontFamily: ""
    property MessageActionsHost host: null
    readonly property var keys: overlay.entries.map(e => e.key)
    // The menu is all there: shown, its opening transition over.
    readonly property bool menuOpened: menu.opened
    anchors.fill: parent

    function dismiss() {
        if (overlay.host) overlay.host.hideMenu()
        else if (overlay.overlayEntry) overlay.overlayEntry.remove()
    }
    function labelOf(key) {
        const e = overlay.entries.find(x => x.key === key)
        return e ? e.label : ""
    }

    MouseArea {
        objectName: "messageMenuDismiss"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: overlay.dismiss()
        onWheel: (wheel) => { wheel.accepted = false; overlay.dismiss() }
    }

    Menu {
        id: menu
        objectName: "messageMenu"
        modal: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        font.family: overlay.fontFamily
        font.pixelSize: 14
        onClosed: overlay.dismiss()
        background: Rectangle {
            implicitWidth: 180
            radius: 8
            color: overlay.theme.surface !== undefined ? overlay.theme.surface : "white"
            border.width: 1
            border.color: "#33000000"
        }
        // The three entries the chat knows; those not given stay out.
        MenuItem {
            objectName: "wendle_copy_selection_btn"
            visible: overlay.keys.indexOf("wendle_copy_selection_btn") >= 0
            height: visible ? implicitHeight : 0
            text: overlay.labelOf("wendle_copy_selection_btn")
            palette.windowText: overlay.theme.onSurface !== undefined ? overlay.theme.onSurface : "black"
            onTriggered: if (overlay.host) overlay.host.activate("wendle_copy_selection_btn")
        }
        MenuItem {
            objectName: "wendle_copy_all_btn"
            visible: overlay.keys.indexOf("wendle_copy_all_btn") >= 0
            height: visible ? implicitHeight : 0
            text: overlay.labelOf("wendle_copy_all_btn")
            palette.windowText: overlay.theme.onSurface !== undefined ? overlay.theme.onSurface : "black"
            onTriggered: if (overlay.host) overlay.host.activate("wendle_copy_all_btn")
        }
        MenuItem {
            objectName: "wendle_reply_btn"
            visible: overlay.keys.indexOf("wendle_reply_btn") >= 0
            height: visible ? implicitHeight : 0
            text: overlay.labelOf("wendle_reply_btn")
            palette.windowText: overlay.theme.onSurface !== undefined ? overlay.theme.onSurface : "black"
            onTriggered: if (overlay.host) overlay.host.activate("wendle_reply_btn")
        }
    }

    Component.onCompleted: menu.popup(overlay.pointX, overlay.pointY)
}

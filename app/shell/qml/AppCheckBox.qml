import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// A check box drawn in the theme: an outline in the page's text colour, filled with the
// accent colour and a white tick when checked; a 2-pixel ring (accent, or the text colour
// around a ticked box) while it has the keyboard focus. Its label stays beside it.
CheckBox {
    id: box
    padding: 4
    spacing: 0
    implicitWidth: 26
    implicitHeight: 26
    contentItem: Item {}
    indicator: Rectangle {
        x: box.leftPadding
        y: (box.height - height) / 2
        width: 18
        height: 18
        radius: 3
        color: box.checked ? Theme.mainColour : "transparent"
        border.width: box.visualFocus ? 2 : (box.checked ? 0 : 1.5)
        border.color: box.visualFocus ? (box.checked ? Theme.pageTextColour : Theme.mainColour)
                                      : Qt.rgba(Theme.pageTextColour.r, Theme.pageTextColour.g, Theme.pageTextColour.b, 0.6)
        MaterialIcon {
            anchors.centerIn: parent
            visible: box.checked
            named: 0xE156
            size: 16
            color: "white"
        }
    }
}

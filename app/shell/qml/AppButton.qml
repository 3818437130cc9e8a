import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// A button in one of the shared styles: "primary" (the filled action button), "outlined",
// "panel" (full-width outlined), "iconTile" or "accountEdit". Its look follows the focus and
// the enabled state.
Button {
    id: button
    property string styleName: "outlined"
    property real fontSize: 16
    property bool bold: false
    readonly property var look: Theme.buttonLook(button.styleName, button.activeFocus, button.enabled)
    readonly property bool fullWidth: button.look.minimumWidth < 0

    implicitHeight: Math.max(button.look.minimumHeight, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: Math.max(button.look.minimumWidth, implicitContentWidth + leftPadding + rightPadding)
    leftPadding: Math.max(12, button.look.insets[0])
    rightPadding: Math.max(12, button.look.insets[2])
    topPadding: button.look.insets[1]
    bottomPadding: button.look.insets[3]

    contentItem: Text {
        text: button.text
        color: button.look.foreground
        font.family: Theme.fontFamily
        font.pixelSize: button.fontSize
        font.bold: button.bold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        color: button.look.background
        radius: button.look.stadium ? height / 2 : button.look.radius
        border.color: button.look.sideWidth > 0 && button.look.sideColour.a > 0 ? button.look.sideColour
                      : button.look.borderColour
        border.width: button.look.sideWidth > 0 && button.look.sideColour.a > 0 ? button.look.sideWidth
                      : button.look.borderWidth
    }
}

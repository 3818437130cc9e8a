import QtQuick
import Plenvik.Shell

// One icon of the icon font, by the code point the screens name.
Text {
    id: icon
    property int named: 0
    property real size: 24
    property bool mirrored: false

    text: Icons.glyph(icon.named)
    font.family: Icons.family
    font.pixelSize: icon.size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    transform: Scale {
        origin.x: icon.width / 2
        xScale: icon.mirrored && icon.LayoutMirroring.enabled ? -1 : 1
    }
}

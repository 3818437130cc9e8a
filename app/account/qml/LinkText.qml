import QtQuick
import Plenvik.Shell

// A text control of the sign-in forms in the theme's accent colour.
Text {
    id: link
    signal activated()
    color: Theme.mainColour
    font.family: Theme.fontFamily
    font.pixelSize: 14
    TapHandler {
        onTapped: link.activated()
    }
}

import QtQuick
import Plenvik.Shell

// The icon at the top of success prompts.
MaterialIcon {
    objectName: "successIcon"
    named: 0xE159
    size: 60
    color: Theme.mainColour
}

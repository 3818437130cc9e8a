import QtQuick
import Plenvik.Shell

// The top icon of the update prompt.
MaterialIcon {
    objectName: "updateIcon"
    named: 0xF020B
    size: 40
    color: Theme.mainColour
}

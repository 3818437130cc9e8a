import QtQuick
import Plenvik.Shell

// The top icon of the channel and source reset dialog.
MaterialIcon {
    objectName: "resetIcon"
    named: 0xF020B
    size: 40
    color: Theme.actionColour
}

import QtQuick
import Plenvik.Shell

// The lock at the top of the parental-lock prompt, in the theme's main colour.
MaterialIcon {
    objectName: "parentalLockIcon"
    named: 0xE897
    size: 60
    color: Theme.mainColour
}

import QtQuick
import Plenvik.Shell

// The congratulations dialog's top: a large coupon icon in the theme's main colour.
MaterialIcon {
    objectName: "couponAppliedIcon"
    named: 0xE13E
    size: 60
    color: Theme.mainColour
}

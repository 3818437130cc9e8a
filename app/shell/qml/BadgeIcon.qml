import QtQuick
import Plenvik.Shell

// The fallback icons of the user-kind badges: "free", "regular" or "vip".
MaterialIcon {
    id: badge
    property string kind: "free"
    named: badge.kind === "vip" ? 0xF006E : badge.kind === "regular" ? 0xF27D : 0xF0063
    size: badge.kind === "free" ? 28 : 20
    color: badge.kind === "vip" ? Theme.vipColour : Theme.defaultButtonColour
}

import QtQuick
import Plenvik.Shell

// A card of menu tiles (the elevated card of the toolkit, its border over the content).
Rectangle {
    id: group
    default property alias tiles: column.data
    radius: 8
    color: Theme.quorvane ? "#1F3044" : "white"
    border.color: Theme.quorvane ? "#33FFFFFF" : "#1F000000"
    border.width: 1
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: group.width
    }
}

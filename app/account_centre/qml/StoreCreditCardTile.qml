import QtQuick
import Plenvik.Shell
import Plenvik.AccountCentre

// One store credit of the user: its number and plan on the left, the state chip and the date on
// the right. It takes keyboard focus (a 2-pixel outline in the main colour) and opens the card's
// gift-code page when tapped or activated. The texts are StoreCreditTileState's.
Item {
    id: tile
    objectName: "storeCreditTile"
    // A StoreCredit.
    property var credit
    implicitHeight: card.height
    activeFocusOnTab: true
    Keys.onReturnPressed: tileState.open()
    Keys.onEnterPressed: tileState.open()
    Keys.onSpacePressed: tileState.open()

    readonly property StoreCreditTileState state: StoreCreditTileState {
        id: tileState
        view: tile
        credit: tile.credit
    }

    // The elevation: a soft shadow under the card.
    Rectangle {
        x: card.x
        y: card.y + 1
        width: card.width
        height: card.height
        radius: card.radius
        color: "#33000000"
    }
    Rectangle {
        id: card
        width: tile.width
        height: Math.max(left.height, right.height) + 24
        radius: 8
        color: "white"
        border.width: tile.activeFocus ? 2 : 0
        border.color: Theme.mainColour

        Column {
            id: left
            x: 12
            y: 12
            width: card.width - right.width - 36
            spacing: 4
            Text {
                objectName: "storeCreditNumber"
                width: left.width
                text: tileState.number
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
                color: "black"
                elide: Text.ElideRight
            }
            Row {
                visible: tileState.planName.length > 0 || tileState.dateLine.length > 0
                spacing: 4
                MaterialIcon {
                    named: 0xE13E
                    size: 14
                    color: Theme.mainColour
                }
                Text {
                    objectName: "storeCreditPlan"
                    width: left.width - 18
                    text: tileState.planName
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    color: "#DD000000"
                    elide: Text.ElideRight
                }
            }
        }
        Column {
            id: right
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 12
            spacing: 4
            Rectangle {
                anchors.right: parent.right
                width: chipText.implicitWidth + 16
                height: chipText.implicitHeight + 6
                radius: height / 2
                color: tileState.unused ? Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.25)
                                        : "#E0E0E0"
                Text {
                    id: chipText
                    objectName: "storeCreditChip"
                    anchors.centerIn: parent
                    text: tileState.chip
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                    color: tileState.unused ? Theme.mainColour : "#757575"
                }
            }
            Text {
                objectName: "storeCreditDate"
                anchors.right: parent.right
                visible: tileState.dateLine.length > 0
                text: tileState.dateLine
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: "#8A000000"
            }
        }
    }
    TapHandler {
        onTapped: {
            tile.forceActiveFocus()
            tileState.open()
        }
    }
}

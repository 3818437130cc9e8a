import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Plans

// One tab of the store: a card per plan of the tab's list (the theme's card design), in rows
// that wrap, pulled down to refresh the catalogue. The logic is PlanTileState's.
Item {
    id: tile
    property string kind: "regular"
    property StorePageState page: null
    property bool active: true

    readonly property PlanTileState tileState: PlanTileState {
        kind: tile.kind
        page: tile.page
        active: tile.active
    }
    // A large display gives every card the same box.
    readonly property bool large: Shell.largeScreen()

    Text {
        objectName: tile.objectName + "_refreshHeader"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 12
        visible: tile.tileState.refreshHeader.length > 0 || tile.tileState.refreshing || flick.contentY < -20
        text: tile.tileState.refreshHeader.length > 0 ? tile.tileState.refreshHeader : ""
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 13
        BusyIndicator {
            anchors.centerIn: parent
            width: 24
            height: 24
            running: tile.tileState.refreshing || (parent.text.length === 0 && flick.contentY < -20)
            visible: running
        }
    }

    Flickable {
        id: flick
        objectName: tile.objectName + "_list"
        anchors.fill: parent
        anchors.topMargin: tile.tileState.refreshing || tile.tileState.refreshHeader.length > 0 ? 40 : 0
        contentHeight: cards.height + 24
        clip: true
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: {
            if (flick.contentY < -60)
                tile.tileState.refresh()
        }

        Flow {
            id: cards
            x: 12
            y: 12
            width: flick.width - 24
            spacing: 12

            Repeater {
                model: tile.tileState.cards
                // qmllint disable unqualified
                delegate: Item {
                    id: cell
                    required property var modelData
                    required property int index
                    objectName: tile.kind + "PlanCard_" + index
                    width: tile.large ? 370 : cards.width
                    height: tile.large ? 140 : loader.implicitHeight

                    Loader {
                        id: loader
                        width: cell.width
                        height: tile.large ? 140 : implicitHeight
                        sourceComponent: tile.tileState.tivaraStyle ? tivaraCard : zeltCard
                    }
                    Component {
                        id: zeltCard
                        ZeltPlanCard { card: cell.modelData ?? ({}) }
                    }
                    Component {
                        id: tivaraCard
                        TivaraPlanCard { card: cell.modelData ?? ({}) }
                    }
                    MouseArea {
                        objectName: tile.kind + "PlanCardTap_" + cell.index
                        anchors.fill: parent
                        onClicked: tile.tileState.tap(cell.index)
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}

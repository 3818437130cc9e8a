import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The account page's summary: the plan tile (the plan's end, or the data left; a tap toggles)
// beside the points tile (a tap opens the share page in place of the account page). What has
// run out is drawn in the error colour.
Row {
    id: card
    objectName: "accountSummaryCard"
    spacing: 12

    readonly property AccountSummaryCardState cardState: AccountSummaryCardState {}
    readonly property bool quorvane: Theme.quorvane
    readonly property real tileWidth: (card.width - card.spacing) / 2
    readonly property color errorColour: "#F44336"

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    // qmllint disable unqualified
    component Tile: FocusScope {
        id: tile
        property int icon: 0
        property string label: ""
        signal tapped()
        width: card.tileWidth
        height: 92
        activeFocusOnTab: true
        readonly property color textColour: tile.activeFocus ? "black"
                                            : (card.quorvane ? "white" : Theme.pageTextColour)
        default property alias content: valueHolder.data
        Keys.onReturnPressed: tile.tapped()
        Keys.onEnterPressed: tile.tapped()
        Keys.onSpacePressed: tile.tapped()
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: tile.activeFocus ? Theme.focusColour : (card.quorvane ? "#1B2A41" : Theme.cardColour)
            border.width: card.quorvane ? 0 : 1
            border.color: Qt.rgba(0, 0, 0, 0.08)
        }
        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            Row {
                spacing: 6
                MaterialIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    named: tile.icon
                    size: 20
                    color: Theme.mainColour
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: tile.label
                    color: tile.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            Item {
                id: valueHolder
                width: parent.width
                height: 36
            }
        }
        TapHandler { onTapped: tile.tapped() }
    }
    // qmllint enable unqualified

    Tile {
        id: planTile
        objectName: "summaryPlanTile"
        icon: card.cardState.showDataLeft ? (card.quorvane ? 0xE1B1 : 0xE1DB) : (card.quorvane ? 0xE878 : 0xE916)
        label: card.t(card.cardState.showDataLeft ? "data_left" : "expiry")
        onTapped: card.cardState.toggle()
        Row {
            objectName: "summaryPlanValue"
            anchors.verticalCenter: parent.verticalCenter
            visible: !card.cardState.showDataLeft
            Text {
                objectName: "summaryEndDate"
                anchors.baseline: endTime.baseline
                text: card.cardState.endDate.length > 0 ? card.cardState.endDate : card.t("not_applicable")
                color: card.cardState.expired ? card.errorColour : planTile.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                id: endTime
                objectName: "summaryEndTime"
                text: card.cardState.endTime
                color: card.cardState.expired ? card.errorColour : planTile.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Text {
            objectName: "summaryDataLeft"
            anchors.verticalCenter: parent.verticalCenter
            visible: card.cardState.showDataLeft
            text: card.cardState.dataLeft === "unlimited" ? card.t("unlimited") : card.cardState.dataLeft
            color: card.cardState.noData ? card.errorColour : planTile.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
    }
    Tile {
        id: pointsTile
        objectName: "summaryPointsTile"
        icon: card.quorvane ? 0xE5F9 : 0xE08F
        label: card.t("my_point")
        onTapped: card.cardState.openShare()
        Text {
            objectName: "summaryPoints"
            anchors.verticalCenter: parent.verticalCenter
            text: card.cardState.points
            color: pointsTile.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
    }
}

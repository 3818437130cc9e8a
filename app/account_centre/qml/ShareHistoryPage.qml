import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The points history page (route "shareHistory"): a progress bar while the history loads and a
// table of date, activity and points, one row per entry, laid out only where it is on screen.
// The logic is ShareHistoryPageState's.
PageScaffold {
    id: page
    objectName: "shareHistoryPage"
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.t("history_title")

    readonly property ShareHistoryPageState pageState: ShareHistoryPageState {
        id: historyState
        view: page
    }

    TextMetrics {
        id: dateMetrics
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        text: historyState.widestDate
    }
    TextMetrics {
        id: pointsMetrics
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        text: historyState.widestPoints
    }
    // Each cell has 15 points of space on either side.
    readonly property real dateWidth: Math.ceil(dateMetrics.advanceWidth) + 30
    readonly property real pointsWidth: Math.ceil(pointsMetrics.advanceWidth) + 30

    Rectangle {
        id: table
        y: 20
        width: page.width
        height: page.height - 40
        color: "transparent"

        ProgressBar {
            objectName: "historyProgress"
            width: table.width
            height: 3
            indeterminate: true
            visible: historyState.loading
        }

        ListView {
            id: list
            objectName: "historyList"
            anchors.fill: parent
            clip: true
            model: historyState.rows
            reuseItems: true
            // The header and the delegate read the page and its state by id.
            // qmllint disable unqualified
            header: Row {
                objectName: "historyHeader"
                width: list.width
                Text {
                    width: page.dateWidth
                    padding: 15
                    topPadding: 10
                    bottomPadding: 10
                    text: page.t("history_date")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    width: list.width - page.dateWidth - page.pointsWidth
                    padding: 15
                    topPadding: 10
                    bottomPadding: 10
                    text: page.t("history_activity")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    width: page.pointsWidth
                    padding: 15
                    topPadding: 10
                    bottomPadding: 10
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("history_balance")
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
            }
            delegate: Item {
                id: row
                required property int index
                required property string date
                required property string activity
                required property string points
                required property string codeChip
                objectName: "historyRow_" + index
                width: list.width
                height: Math.max(dateCell.implicitHeight, activityCell.height, pointsCell.implicitHeight)
                Rectangle { width: parent.width; height: 1; color: "#33808080" }
                Text {
                    id: dateCell
                    width: page.dateWidth
                    padding: 15
                    topPadding: 10
                    bottomPadding: 10
                    text: row.date
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                Column {
                    id: activityCell
                    x: page.dateWidth
                    width: list.width - page.dateWidth - page.pointsWidth
                    topPadding: 10
                    bottomPadding: 10
                    leftPadding: 15
                    rightPadding: 15
                    spacing: 6
                    Text {
                        objectName: "historyActivity_" + row.index
                        width: activityCell.width - 30
                        text: row.activity
                        wrapMode: Text.Wrap
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Rectangle {
                        objectName: "historyCodeChip_" + row.index
                        visible: row.codeChip.length > 0
                        width: chipRow.implicitWidth + 20
                        height: chipRow.implicitHeight + 10
                        radius: 20
                        color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.12)
                        Row {
                            id: chipRow
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            MaterialIcon {
                                named: 0xE13E
                                size: 14
                                color: Theme.mainColour
                            }
                            Text {
                                width: Math.min(implicitWidth, activityCell.width - 30 - 20 - 18)
                                text: row.codeChip
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                color: Theme.mainColour
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                                font.bold: true
                            }
                        }
                        TapHandler { onTapped: historyState.openCode(row.index) }
                    }
                }
                Text {
                    id: pointsCell
                    x: list.width - page.pointsWidth
                    width: page.pointsWidth
                    padding: 15
                    topPadding: 10
                    bottomPadding: 10
                    horizontalAlignment: Text.AlignRight
                    text: row.points
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
            }
            // qmllint enable unqualified
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell

// The points history table: a progress bar while it loads, then the column titles and one row
// per entry (date, activity with its code chip, points), laid out only where it is on screen.
// The date and points columns are as wide as their longest texts.
Item {
    id: table
    objectName: "historyTable"
    // A list model with the roles "date", "activity", "points" and "codeChip".
    property var rows
    property string widestDate: ""
    property string widestPoints: ""
    property bool loading: false
    // A row's code chip was tapped.
    signal codeTapped(int row)
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    TextMetrics {
        id: dateMetrics
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        text: table.widestDate
    }
    TextMetrics {
        id: pointsMetrics
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        text: table.widestPoints
    }
    // Each cell has 15 points of space on either side.
    readonly property real dateWidth: Math.ceil(dateMetrics.advanceWidth) + 30
    readonly property real pointsWidth: Math.ceil(pointsMetrics.advanceWidth) + 30

    ProgressBar {
        objectName: "historyProgress"
        width: table.width
        height: 3
        indeterminate: true
        visible: table.loading
    }

    ListView {
        id: list
        objectName: "historyList"
        anchors.fill: parent
        clip: true
        model: table.rows
        reuseItems: true
        // The header and the delegate read the table by id.
        // qmllint disable unqualified
        header: Row {
            objectName: "historyHeader"
            width: list.width
            Text {
                width: table.dateWidth
                padding: 15
                topPadding: 10
                bottomPadding: 10
                text: table.t("history_date")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: list.width - table.dateWidth - table.pointsWidth
                padding: 15
                topPadding: 10
                bottomPadding: 10
                text: table.t("history_activity")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: table.pointsWidth
                padding: 15
                topPadding: 10
                bottomPadding: 10
                horizontalAlignment: Text.AlignHCenter
                text: table.t("history_balance")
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
                width: table.dateWidth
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
                x: table.dateWidth
                width: list.width - table.dateWidth - table.pointsWidth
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
                    TapHandler { onTapped: table.codeTapped(row.index) }
                }
            }
            Text {
                id: pointsCell
                x: list.width - table.pointsWidth
                width: table.pointsWidth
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

import QtQuick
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

    HistoryTable {
        y: 20
        width: page.width
        height: page.height - 40
        rows: historyState.rows
        widestDate: historyState.widestDate
        widestPoints: historyState.widestPoints
        loading: historyState.loading
        onCodeTapped: (row) => historyState.openCode(row)
    }
}

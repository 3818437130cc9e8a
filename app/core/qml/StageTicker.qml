import QtQuick
import Plenvik.Core

Text {
    id: ticker
    property alias label: tickerState.label
    objectName: "stageTicker"
    text: tickerState.text
    horizontalAlignment: Text.AlignHCenter

    StageTickerState {
        id: tickerState
    }
}

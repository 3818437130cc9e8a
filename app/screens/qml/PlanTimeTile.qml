import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The plan-time card of the home screen: time left or, after a tap, data left.
Rectangle {
    id: tile
    objectName: "planTimeTile"

    readonly property PlanTimeTileState tileState: PlanTimeTileState {}
    readonly property bool used: tile.tileState.showData ? tile.tileState.dataExhausted : tile.tileState.timeExpired

    implicitHeight: Theme.quorvane ? 56 : 84
    implicitWidth: Theme.quorvane ? 100 : 40
    radius: 10
    color: tap.pressed ? Qt.darker(Theme.cardColour, 1.1) : (tap.containsMouse ? Qt.lighter(Theme.cardColour, 1.05) : Theme.cardColour)

    Column {
        anchors.centerIn: parent
        width: tile.width - 12
        spacing: 2

        MaterialIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            named: tile.tileState.showData ? 0xE1B1 : 0xE425
            size: 18
            color: Theme.mainColour
        }
        Text {
            objectName: "planTimeLabel"
            width: parent.width
            text: LocaleModel.language ? LocaleModel.text(tile.tileState.showData ? "data_left" : "time_left") : ""
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
        Text {
            objectName: "planTimeValue"
            width: parent.width
            text: tile.tileState.showData ? tile.tileState.dataText : tile.tileState.timeText
            color: tile.used ? "#EF5350" : "black"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }
    MouseArea {
        id: tap
        objectName: "planTimeTap"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tile.tileState.toggle()
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Diagnostics

// The local port check's entry on the about page: a text button with a small icon.
Item {
    id: entry
    objectName: "portCheckEntry"
    implicitHeight: button.implicitHeight
    implicitWidth: button.implicitWidth

    readonly property PortCheckEntryState entryState: PortCheckEntryState {}

    Button {
        id: button
        objectName: "portCheckButton"
        anchors.horizontalCenter: parent.horizontalCenter
        flat: true
        onClicked: entry.entryState.check()
        contentItem: Row {
            spacing: 6
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                named: 0xE8BE
                size: 18
                color: Theme.mainColour
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Check Ports"
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
        }
        background: Item {}
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The parental-lock switch of the panel's title bar: the lock icon, the label (from 400 pixels
// of window width) and a switch, green while the lock is on. Absent while the remote switch
// "parental_lock_status" is off.
Item {
    id: lockSwitch
    objectName: "parentalLockSwitch"
    property real windowWidth: 420

    readonly property string label: LocaleModel.language ? LocaleModel.text("parental_lock_title") : ""
    readonly property bool showsLabel: lockSwitch.label.length > 0 && lockSwitch.label !== "parental_lock_title"
                                       && lockSwitch.windowWidth >= 400
    readonly property color tint: lockState.active ? "#0FD87D" : "#9E9E9E"

    visible: lockState.available
    implicitWidth: lockState.available ? row.implicitWidth + 8 : 0
    implicitHeight: lockState.available ? Math.max(32, row.implicitHeight) : 0

    ParentalLockSwitchState { id: lockState }

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        MaterialIcon {
            anchors.verticalCenter: parent.verticalCenter
            named: 0xE596
            size: 20
            color: lockSwitch.tint
        }
        Text {
            objectName: "parentalLockLabel"
            anchors.verticalCenter: parent.verticalCenter
            visible: lockSwitch.showsLabel
            text: lockSwitch.label.replace(/ /g, "\n")
            color: lockSwitch.tint
            font.family: Theme.fontFamily
            font.pixelSize: 12
            lineHeight: 1.1
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
        Switch {
            id: toggle
            objectName: "parentalLockToggle"
            anchors.verticalCenter: parent.verticalCenter
            checked: lockState.active
            // The switch shows the lock's state; a click asks, and the state follows the answer.
            checkable: false
            padding: 0
            onClicked: lockState.toggle(lockSwitch)
            indicator: Rectangle {
                implicitWidth: 34
                implicitHeight: 18
                radius: 9
                color: toggle.checked ? "#0FD87D" : "#BDBDBD"
                Rectangle {
                    x: toggle.checked ? parent.width - width - 2 : 2
                    y: 2
                    width: 14
                    height: 14
                    radius: 7
                    color: "white"
                }
            }
        }
    }
    MouseArea {
        anchors.fill: row
        anchors.rightMargin: toggle.width
        cursorShape: Qt.PointingHandCursor
        onClicked: lockState.toggle(lockSwitch)
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// The first row while older messages can be loaded: a spinner while they load, else a button.
Item {
    id: row
    property bool loading: false
    property string label: ""
    signal load()
    readonly property var theme: ChatScope.theme
    implicitHeight: 44

    Spinner {
        anchors.centerIn: parent
        visible: row.loading
        width: 20
        height: 20
        colour: row.theme.accent
    }
    Button {
        id: button
        objectName: "loadEarlierButton"
        anchors.centerIn: parent
        visible: !row.loading
        flat: true
        contentItem: Text {
            text: row.label
            color: row.theme.accent
            font.pixelSize: 13
            font.weight: Font.Medium
            font.family: ChatScope.fontFamily
        }
        background: Rectangle {
            radius: 8
            color: button.down ? Qt.rgba(row.theme.accent.r, row.theme.accent.g, row.theme.accent.b, 0.12) : "transparent"
        }
        onClicked: row.load()
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// Sessions not loaded between two loaded ones: a line on each side of a spinner while they load,
// else of a rounded outlined button.
Item {
    id: row
    property bool loading: false
    property string label: ""
    signal load()
    readonly property var theme: ChatScope.theme
    readonly property color lineColour: Qt.rgba(row.theme.pageText.r, row.theme.pageText.g, row.theme.pageText.b, 0.15)
    implicitHeight: 48

    Rectangle {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: middle.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: row.lineColour
    }
    Item {
        id: middle
        anchors.centerIn: parent
        width: row.loading ? 20 : button.implicitWidth
        height: 32
        Spinner {
            anchors.centerIn: parent
            visible: row.loading
            width: 20
            height: 20
            colour: row.theme.accent
        }
        Button {
            id: button
            objectName: "loadSessionsButton"
            anchors.centerIn: parent
            visible: !row.loading
            leftPadding: 14
            rightPadding: 14
            contentItem: Text {
                text: row.label
                color: row.theme.accent
                font.pixelSize: 12
                font.weight: Font.Medium
                font.family: ChatScope.fontFamily
            }
            background: Rectangle {
                radius: height / 2
                color: "transparent"
                border.width: 1
                border.color: row.theme.accent
            }
            onClicked: row.load()
        }
    }
    Rectangle {
        anchors.left: middle.right
        anchors.leftMargin: 8
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: row.lineColour
    }
}

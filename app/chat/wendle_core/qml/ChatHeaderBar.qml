import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// The bar above the conversation: the avatar, the title with its status line, and the end
// control (a static icon once the session has ended or without an end action).
Rectangle {
    id: bar
    objectName: "chatHeader"
    property string title: ""
    property string subtitle: ""
    property bool sessionEnded: false
    property bool ending: false
    property bool canEnd: false
    signal endSession()
    readonly property var theme: ChatScope.theme

    implicitHeight: 56
    color: bar.theme.surface

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Image {
            objectName: "chatAvatar"
            visible: bar.theme.avatar.length > 0
            anchors.verticalCenter: parent.verticalCenter
            height: 33
            width: implicitWidth > 0 ? implicitWidth * 33 / Math.max(1, implicitHeight) : 33
            fillMode: Image.PreserveAspectFit
            source: bar.theme.avatar
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "chatHeaderTitle"
                text: bar.title
                color: bar.theme.onSurface
                font.pixelSize: 15
                font.weight: Font.DemiBold
                font.family: ChatScope.fontFamily
            }
            Row {
                spacing: 6
                Rectangle {
                    objectName: "chatHeaderDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8
                    height: 8
                    radius: 4
                    color: bar.sessionEnded ? "#FF9E9E9E" : "#FF34C759"
                }
                Text {
                    objectName: "chatHeaderSubtitle"
                    text: bar.subtitle
                    color: Qt.rgba(bar.theme.onSurface.r, bar.theme.onSurface.g, bar.theme.onSurface.b, 0.7)
                    font.pixelSize: 12
                    font.family: ChatScope.fontFamily
                }
            }
        }
    }

    Item {
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: endButton.visible ? endButton.width : 28
        height: 32
        MaterialIcon {
            objectName: "chatHeaderIcon"
            anchors.centerIn: parent
            visible: bar.sessionEnded || !bar.canEnd
            named: ChatIcons.forum
            size: 22
            color: Qt.rgba(bar.theme.onSurface.r, bar.theme.onSurface.g, bar.theme.onSurface.b, 0.6)
        }
        Spinner {
            objectName: "chatHeaderEnding"
            anchors.centerIn: parent
            visible: !bar.sessionEnded && bar.canEnd && bar.ending
            width: 18
            height: 18
            colour: bar.theme.error
        }
        Button {
            id: endButton
            objectName: "endSessionButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: !bar.sessionEnded && bar.canEnd && !bar.ending
            flat: true
            padding: 6
            contentItem: Text {
                text: ChatScope.text("wendle_end_session")
                color: bar.theme.error
                font.pixelSize: 13
                font.weight: Font.DemiBold
                font.family: ChatScope.fontFamily
            }
            background: Rectangle {
                radius: 8
                color: endButton.down ? Qt.rgba(1, 0.32, 0.32, 0.15) : "transparent"
            }
            onClicked: bar.endSession()
        }
    }
}

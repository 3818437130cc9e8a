import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// Asks the customer to start a chat when no session is active.
Rectangle {
    id: card
    objectName: "startPromptCard"
    property string prompt: ""
    signal start()
    readonly property var theme: ChatScope.theme
    implicitHeight: column.implicitHeight + 48
    height: implicitHeight
    radius: 16
    color: card.theme.surface

    Column {
        id: column
        y: 24
        x: 20
        width: card.width - 40
        spacing: 16
        MaterialIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            named: ChatIcons.support
            size: 56
            color: card.theme.accent
        }
        Text {
            objectName: "startPromptText"
            width: parent.width
            text: card.prompt
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            lineHeight: 1.5
            color: card.theme.onSurface
            font.pixelSize: 15
            font.weight: Font.DemiBold
            font.family: ChatScope.fontFamily
        }
        Button {
            id: startButton
            objectName: "startChatButton"
            anchors.horizontalCenter: parent.horizontalCenter
            leftPadding: 28
            rightPadding: 28
            topPadding: 10
            bottomPadding: 10
            contentItem: Text {
                text: ChatScope.text("wendle_start_chat_btn")
                color: card.theme.onAccent
                font.pixelSize: 15
                font.weight: Font.DemiBold
                font.family: ChatScope.fontFamily
                horizontalAlignment: Text.AlignHCenter
            }
            background: Rectangle {
                radius: height / 2
                color: startButton.down ? Qt.darker(card.theme.accent, 1.15) : card.theme.accent
            }
            onClicked: card.start()
        }
    }
}

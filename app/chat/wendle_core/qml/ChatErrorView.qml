import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// Why the chat could not be reached, under the header in its ended state, with at most one
// button: retry for a retryable failure, else the support link when one is configured.
Item {
    id: view
    objectName: "chatErrorView"
    property string message: ""
    property string action: "none"
    signal retry()
    signal support()
    readonly property var theme: ChatScope.theme

    ChatHeaderBar {
        id: header
        width: view.width
        title: ChatScope.text("wendle_header_title")
        subtitle: ChatScope.text("wendle_session_ended")
        sessionEnded: true
        ending: false
        canEnd: false
    }

    Rectangle {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: view.width
        color: "transparent"
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 360)
            height: column.implicitHeight + 48
            radius: 16
            color: view.theme.surface
            Column {
                id: column
                x: 20
                y: 24
                width: parent.width - 40
                spacing: 14
                MaterialIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    named: ChatIcons.errorOutline
                    size: 52
                    color: Qt.rgba(view.theme.onSurface.r, view.theme.onSurface.g, view.theme.onSurface.b, 0.45)
                }
                Text {
                    objectName: "chatErrorText"
                    width: parent.width
                    text: view.message
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    lineHeight: 1.5
                    color: view.theme.onSurface
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    font.family: ChatScope.fontFamily
                }
                ChatActionButton {
                    objectName: "chatRetryButton"
                    visible: view.action === "retry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: ChatScope.text("wendle_retry_btn")
                    colour: view.theme.accent
                    onClicked: view.retry()
                }
                ChatActionButton {
                    objectName: "chatSupportButton"
                    visible: view.action === "support"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: ChatScope.text("wendle_support_btn")
                    colour: view.theme.accent
                    onClicked: view.support()
                }
            }
        }
    }
}

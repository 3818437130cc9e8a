import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// The composer: the reply target, the pending files, the attach button (while attachments are
// possible and the session runs), the message field and the send button.
Rectangle {
    id: bar
    objectName: "chatInputBar"
    required property ChatPageState pageState
    readonly property var theme: ChatScope.theme
    readonly property bool hasReply: bar.pageState.hasReplyTarget

    implicitHeight: column.implicitHeight + 16
    height: implicitHeight
    color: bar.theme.panel
    radius: 16
    // Only the top corners are round: the lower half of the panel is square.
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: parent.radius
        color: parent.color
    }

    Column {
        id: column
        y: 8
        width: bar.width
        spacing: 0

        ReplyPreview {
            x: 12
            width: bar.width - 24
            visible: bar.hasReply
            composerMode: true
            closable: true
            quote: bar.pageState.replyTarget
            onClosed: bar.pageState.cancelReply()
        }

        PendingAttachmentStrip {
            width: bar.width
            visible: bar.pageState.pendingAttachments.length > 0
            height: visible ? 80 : 0
            attachments: bar.pageState.pendingAttachments
            onRemove: (index) => bar.pageState.removeAttachment(index)
        }

        Row {
            x: 8
            width: bar.width - 16
            spacing: 6
            height: 46

            ToolButton {
                id: attach
                objectName: "attachButton"
                visible: bar.pageState.attachAllowed
                width: 36
                height: 36
                anchors.verticalCenter: parent.verticalCenter
                contentItem: MaterialIcon {
                    named: ChatIcons.attach
                    size: 22
                    color: Qt.rgba(bar.theme.pageText.r, bar.theme.pageText.g, bar.theme.pageText.b, 0.7)
                }
                background: Item {}
                onClicked: bar.pageState.pickAttachment()
            }

            TextField {
                id: field
                objectName: "composerField"
                width: parent.width - send.width - (attach.visible ? attach.width + 6 : 0) - 6
                height: 42
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: ChatScope.text("wendle_input_hint")
                placeholderTextColor: Qt.rgba(bar.theme.onSurface.r, bar.theme.onSurface.g, bar.theme.onSurface.b, 0.45)
                color: bar.theme.onSurface
                font.pixelSize: 14
                font.family: ChatScope.fontFamily
                leftPadding: 14
                rightPadding: 14
                background: Rectangle {
                    radius: 21
                    color: bar.theme.surface
                    border.width: 1
                    border.color: Qt.rgba(bar.theme.onSurface.r, bar.theme.onSurface.g, bar.theme.onSurface.b, 0.1)
                }
                // The page clears the field after a send; typing leaves this binding in place.
                text: bar.pageState.composerText
                readonly property int focusRequests: bar.pageState.composerFocusRequests
                onFocusRequestsChanged: field.forceActiveFocus()
                onTextEdited: bar.pageState.composerEdited(field.text)
                onAccepted: {
                    if (!bar.pageState.canSend) return
                    bar.pageState.send()
                    field.focus = false
                }
            }

            Button {
                id: send
                objectName: "sendButton"
                width: 46
                height: 46
                enabled: bar.pageState.canSend
                anchors.verticalCenter: parent.verticalCenter
                padding: 0
                contentItem: MaterialIcon {
                    named: ChatIcons.send
                    size: 22
                    mirrored: true
                    color: bar.theme.onAccent
                    opacity: send.enabled ? 1 : 0.6
                }
                background: Rectangle {
                    radius: 12
                    color: send.enabled ? bar.theme.accent
                                        : Qt.rgba(bar.theme.accent.r, bar.theme.accent.g, bar.theme.accent.b, 0.45)
                }
                onClicked: bar.pageState.send()
            }
        }
    }
}

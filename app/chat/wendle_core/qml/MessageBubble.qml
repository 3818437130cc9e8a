import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// One message on its author's side: the author of a staff message, the quote, the attachments
// and the text, then the status line (sending spinner or retry, the edited mark, the time) and
// the rating row of an AI answer. A quote jump's highlight frames the whole column.
Item {
    id: bubble
    objectName: "messageBubble"
    required property var message
    required property ChatPageState pageState
    required property MessageActionsHost actions
    property bool highlighted: false
    readonly property var theme: ChatScope.theme
    readonly property bool staff: bubble.message.isStaff
    readonly property bool deleted: bubble.message.deleted
    readonly property bool hasAttachments: bubble.message.attachments.length > 0
    readonly property real maxContentWidth: Math.floor((bubble.Window.width > 0 ? bubble.Window.width : bubble.width) * 0.72)
    readonly property color bubbleColour: bubble.deleted ? Qt.rgba(bubble.theme.surface.r, bubble.theme.surface.g, bubble.theme.surface.b, 0.5)
                                          : bubble.staff ? Qt.rgba(bubble.theme.surface.r, bubble.theme.surface.g, bubble.theme.surface.b, 0.9)
                                          : bubble.theme.accent
    readonly property color textColour: bubble.deleted ? Qt.rgba(bubble.theme.onSurface.r, bubble.theme.onSurface.g, bubble.theme.onSurface.b, 0.6)
                                        : bubble.staff ? bubble.theme.onSurface
                                        : (bubble.theme.onAccent.a > 0 ? bubble.theme.onAccent : bubble.theme.onSurface)
    readonly property color mutedColour: bubble.theme.subtle
    readonly property color highlightColour: bubble.theme.secondaryAccent.a > 0 ? bubble.theme.secondaryAccent : bubble.theme.accent
    readonly property int smallCorner: bubble.staff ? ChatImage.BottomLeft : ChatImage.BottomRight

    implicitHeight: frame.height + 8

    // What a right click on the content offers; null off the content.
    function actionsAt(x, y) {
        const p = bubble.mapToItem(content, x, y)
        if (p.x < 0 || p.y < 0 || p.x > content.width || p.y > content.height) return null
        return {
            copyText: bubble.message.canCopy ? bubble.message.text : "",
            replyId: bubble.message.canReply ? bubble.message.id : ""
        }
    }

    Rectangle {
        id: frame
        objectName: "bubbleHighlight"
        x: bubble.staff ? 8 : bubble.width - width - 8
        y: 4
        width: column.width + 8
        height: column.height + 8
        radius: 12
        color: bubble.highlighted ? Qt.rgba(bubble.highlightColour.r, bubble.highlightColour.g, bubble.highlightColour.b, 0.22) : "transparent"
        Behavior on color { ColorAnimation { duration: 300 } }

        Column {
            id: column
            x: 4
            y: 4
            width: Math.max(author.visible ? author.implicitWidth : 0, content.width, status.width,
                            rating.visible ? rating.width : 0)

            Text {
                id: author
                objectName: "bubbleAuthor"
                visible: bubble.staff
                x: 2
                bottomPadding: 3
                text: bubble.message.authorLabel
                color: bubble.mutedColour
                font.pixelSize: 11
                font.family: ChatScope.fontFamily
            }

            Column {
                id: content
                objectName: "bubbleContent"
                x: bubble.staff ? 0 : column.width - width
                width: Math.min(bubble.maxContentWidth, Math.max(quoteBlock.visible ? quoteBlock.implicitWidth : 0,
                                                                 textBubble.visible ? textBubble.implicitWidth : 0,
                                                                 bubble.hasAttachments ? bubble.maxContentWidth : 0))
                spacing: 4

                // A quote of a message without text stands in a block of its own.
                ChatBubbleShape {
                    id: quoteBlock
                    visible: bubble.message.quote !== null && bubble.message.quote !== undefined && !bubble.message.hasText && bubble.hasAttachments
                    implicitWidth: Math.min(bubble.maxContentWidth, blockQuote.implicitWidth + 20)
                    width: content.width
                    height: visible ? blockQuote.height + 12 : 0
                    fill: bubble.bubbleColour
                    smallCorner: bubble.smallCorner
                    ReplyPreview {
                        id: blockQuote
                        x: 10
                        y: 8
                        width: parent.width - 20
                        quote: quoteBlock.visible ? bubble.message.quote : ({})
                        accentMode: !bubble.staff && !bubble.deleted
                        onTapped: bubble.pageState.openQuote(bubble.message.quote.id, bubble.message.quote.sessionId)
                    }
                }

                // qmllint disable unqualified
                Repeater {
                    model: bubble.message.attachments
                    AttachmentView {
                        required property var modelData
                        width: content.width
                        attachment: modelData
                        staff: bubble.staff
                        fill: bubble.bubbleColour
                        textColour: bubble.textColour
                        smallCorner: bubble.smallCorner
                        pageState: bubble.pageState
                    }
                }
                // qmllint enable unqualified

                ChatBubbleShape {
                    id: textBubble
                    objectName: "textBubble"
                    visible: !bubble.hasAttachments || bubble.message.hasText
                    implicitWidth: Math.min(bubble.maxContentWidth,
                                            Math.max(textQuote.visible ? textQuote.implicitWidth : 0, bodyText.implicitWidth) + 24)
                    width: content.width
                    height: textColumn.height + 16
                    fill: bubble.bubbleColour
                    smallCorner: bubble.smallCorner
                    Column {
                        id: textColumn
                        x: 12
                        y: 8
                        width: textBubble.width - 24
                        ReplyPreview {
                            id: textQuote
                            visible: bubble.message.quote !== null && bubble.message.quote !== undefined
                            width: textColumn.width
                            quote: visible ? bubble.message.quote : ({})
                            accentMode: !bubble.staff && !bubble.deleted
                            onTapped: bubble.pageState.openQuote(bubble.message.quote.id, bubble.message.quote.sessionId)
                        }
                        TextEdit {
                            id: bodyText
                            objectName: "bubbleText"
                            width: textColumn.width
                            text: bubble.message.text
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            color: bubble.textColour
                            selectionColor: Qt.rgba(bubble.theme.onSurface.r, bubble.theme.onSurface.g, bubble.theme.onSurface.b, 0.35)
                            selectedTextColor: bubble.textColour
                            font.pixelSize: 14
                            font.italic: bubble.deleted
                            font.family: ChatScope.fontFamily
                            onSelectedTextChanged: bubble.actions.setSelection(bodyText, bodyText.selectedText)
                            HoverHandler { cursorShape: Qt.IBeamCursor }
                            Component.onDestruction: bubble.actions.setSelection(bodyText, "")
                        }
                        Connections {
                            target: bubble.actions
                            function onSelectionChanged() {
                                if (bubble.actions.selectionOwner !== bodyText && bodyText.selectedText.length > 0)
                                    bodyText.deselect()
                            }
                        }
                    }
                }
            }

            Item { width: 1; height: 4 }

            Row {
                id: status
                objectName: "bubbleStatus"
                x: bubble.staff ? 2 : column.width - width - 2
                spacing: 4
                height: Math.max(16, retry.visible ? retry.height : 0)
                Spinner {
                    objectName: "bubbleSending"
                    visible: bubble.message.status === "sending"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    colour: bubble.mutedColour
                }
                AbstractButton {
                    id: retry
                    objectName: "retryButton"
                    visible: bubble.message.canRetry
                    anchors.verticalCenter: parent.verticalCenter
                    implicitHeight: 32
                    implicitWidth: implicitContentWidth + 4
                    contentItem: Row {
                        spacing: 4
                        MaterialIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            named: ChatIcons.error
                            size: 14
                            color: bubble.theme.error
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: bubble.message.retryText
                            color: bubble.theme.error
                            font.pixelSize: 11
                            font.family: ChatScope.fontFamily
                        }
                    }
                    background: Item {}
                    onClicked: bubble.pageState.retrySend(bubble.message.id)
                }
                Text {
                    objectName: "bubbleEdited"
                    visible: bubble.message.edited
                    anchors.verticalCenter: parent.verticalCenter
                    text: bubble.message.editedText
                    color: bubble.mutedColour
                    font.pixelSize: 11
                    font.italic: true
                    font.family: ChatScope.fontFamily
                }
                Text {
                    objectName: "bubbleTime"
                    anchors.verticalCenter: parent.verticalCenter
                    text: bubble.message.timeText
                    color: bubble.message.status === "failed" ? bubble.theme.error : bubble.mutedColour
                    font.pixelSize: 11
                    font.family: ChatScope.fontFamily
                }
            }

            FeedbackRatingRow {
                id: rating
                visible: bubble.message.rating !== null && bubble.message.rating !== undefined
                x: 0
                rating: visible ? bubble.message.rating : ({})
                centred: false
                pageState: bubble.pageState
            }
        }
    }
}

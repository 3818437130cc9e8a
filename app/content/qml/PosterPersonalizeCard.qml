import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The poster's personalisation: an expandable card (collapsed at first) in which the user edits
// the signature and the message printed on the poster. Every edit and every clear reports both
// texts (`edited`); Save shows only when the page stores the texts itself (`saveShown`) and is
// enabled while they differ from what is stored (`modified`); Reset asks the page for its
// default texts. The texts are the page's: the card shows them and reports edits.
Rectangle {
    id: card
    objectName: "posterPersonalizeCard"

    property string type: "share"
    property string message: ""
    property string sender: ""
    property bool saveShown: false
    property bool modified: true
    property bool expanded: false
    signal edited(string message, string sender)
    signal saveRequested()
    signal resetRequested()

    readonly property color accent: Theme.quorvane, PosterFiles.accent()
    readonly property color textColour: Theme.quorvane ? "white" : Theme.pageTextColour
    function t(name, keyWhenMissing) {
        return LocaleModel.language ? PosterFiles.posterText(card.type, name, keyWhenMissing === true) : ""
    }
    function report() { card.edited(messageField.text, senderField.text) }

    implicitHeight: column.implicitHeight
    height: implicitHeight
    radius: 12
    color: Theme.quorvane ? "#1B2A41" : Theme.cardColour
    border.width: Theme.quorvane ? 0 : 1
    border.color: Qt.rgba(0, 0, 0, 0.08)
    clip: true

    // The title's style and a field with its label, hint, clear icon and note.
    // qmllint disable unqualified
    component SectionTitle: Text {
        color: card.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        wrapMode: Text.Wrap
    }
    component Note: Text {
        visible: text !== ""
        color: card.textColour
        opacity: 0.7
        font.family: Theme.fontFamily
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    // Save is filled in the accent colour, Reset outlined in it.
    component CardButton: Button {
        id: cardButton
        property bool filled: false
        readonly property color labelColour: cardButton.filled ? (Theme.tivaraFamily ? "black" : "white") : card.accent
        implicitWidth: Math.max(96, implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(38, implicitContentHeight + topPadding + bottomPadding)
        leftPadding: 16
        rightPadding: 16
        opacity: cardButton.enabled ? 1 : 0.4
        contentItem: Text {
            text: cardButton.text
            color: cardButton.labelColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 8
            color: cardButton.filled ? (cardButton.activeFocus ? Qt.darker(card.accent, 1.2) : card.accent)
                                     : (cardButton.activeFocus ? Theme.focusColour : "transparent")
            border.width: cardButton.filled ? 0 : 1.5
            border.color: card.accent
        }
    }
    component ClearIcon: MaterialIcon {
        id: clearIcon
        signal cleared()
        named: 0xEF5A
        size: 18
        color: "#757575"
        width: 28
        height: 28
        TapHandler { onTapped: clearIcon.cleared() }
    }

    // qmllint enable unqualified
    Column {
        id: column
        width: card.width
        spacing: 0

        // The header: icon, title and subtitle, the chevron; a press opens or closes the body.
        Item {
            id: header
            objectName: "personalizeHeader"
            width: column.width
            height: Math.max(56, headerText.implicitHeight + 24)
            activeFocusOnTab: true
            Keys.onReturnPressed: card.expanded = !card.expanded
            Keys.onSpacePressed: card.expanded = !card.expanded
            Rectangle {
                anchors.fill: parent
                color: header.activeFocus ? Theme.focusColour : "transparent"
                radius: card.radius
            }
            MaterialIcon {
                id: leadingIcon
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                named: 0xE3C9
                size: 24
                color: card.accent
            }
            Column {
                id: headerText
                x: leadingIcon.x + leadingIcon.width + 12
                width: header.width - x - 48
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                SectionTitle {
                    objectName: "personalizeTitle"
                    width: headerText.width
                    text: card.t("personalize_title", true)
                    color: header.activeFocus ? "black" : card.textColour
                }
                Note {
                    objectName: "personalizeSubtitle"
                    width: headerText.width
                    text: card.t("personalize_subtitle")
                    color: header.activeFocus ? "black" : card.textColour
                }
            }
            MaterialIcon {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                named: card.expanded ? 0xE5CE : 0xE5CF
                size: 24
                color: header.activeFocus ? "black" : card.textColour
            }
            TapHandler { onTapped: card.expanded = !card.expanded }
        }

        Rectangle {
            visible: card.expanded
            width: column.width
            height: 1
            color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }

        Column {
            id: body
            objectName: "personalizeBody"
            visible: card.expanded
            x: 16
            width: column.width - 32
            topPadding: 16
            bottomPadding: 16
            spacing: 0

            SectionTitle { width: body.width; text: card.t("signature_label", true) }
            Item { width: 1; height: 6 }
            AppTextField {
                id: senderField
                objectName: "posterSenderField"
                width: body.width
                hint: card.t("placeholder_signature")
                text: card.sender
                suffixIcon: senderField.text !== "" ? senderClear : null
                input.onTextEdited: card.report()
                input.onAccepted: messageField.forceActiveFocus()
                input.KeyNavigation.tab: messageField
                // qmllint disable unqualified
                Component {
                    id: senderClear
                    ClearIcon {
                        objectName: "posterSenderClear"
                        // The page's empty text comes back through the binding.
                        onCleared: card.edited(messageField.text, "")
                    }
                }
                // qmllint enable unqualified
            }
            Item { width: 1; height: 4; visible: senderNote.visible }
            Note { id: senderNote; width: body.width; text: card.t("signature_note") }

            Item { width: 1; height: 8 }

            SectionTitle { width: body.width; text: card.t("msg_label", true) }
            Item { width: 1; height: 6 }
            Rectangle {
                id: messageBox
                width: body.width
                // Up to five lines, then it scrolls.
                height: Math.min(messageField.implicitHeight,
                                 Math.ceil(messageMetrics.lineSpacing) * 5 + messageField.topPadding
                                 + messageField.bottomPadding)
                color: "white"
                radius: 4
                border.color: "black"
                border.width: 1
                FontMetrics { id: messageMetrics; font: messageField.font }
                Flickable {
                    id: messageScroll
                    anchors.fill: parent
                    anchors.rightMargin: messageField.text !== "" ? 28 : 0
                    clip: true
                    contentWidth: width
                    contentHeight: messageField.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds
                    interactive: contentHeight > height
                    TextArea {
                        id: messageField
                        objectName: "posterMessageField"
                        width: messageScroll.width
                        text: card.message
                        wrapMode: TextEdit.Wrap
                        font.family: Theme.fontFamily
                        color: "black"
                        placeholderText: card.t("placeholder_msg")
                        placeholderTextColor: "#8A000000"
                        leftPadding: 8
                        rightPadding: 8
                        background: null
                        KeyNavigation.backtab: senderField.input
                        onCursorRectangleChanged: {
                            if (cursorRectangle.y < messageScroll.contentY)
                                messageScroll.contentY = cursorRectangle.y
                            else if (cursorRectangle.y + cursorRectangle.height > messageScroll.contentY + messageScroll.height)
                                messageScroll.contentY = cursorRectangle.y + cursorRectangle.height - messageScroll.height
                        }
                        // A typed change (not the page's own text coming in) is an edit.
                        onTextChanged: if (messageField.activeFocus && messageField.text !== card.message) card.report()
                    }
                }
                ClearIcon {
                    objectName: "posterMessageClear"
                    visible: messageField.text !== ""
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.topMargin: 4
                    onCleared: card.edited("", senderField.text)
                }
            }
            Item { width: 1; height: 4; visible: messageNote.visible }
            Note { id: messageNote; width: body.width; text: card.t("msg_note") }

            Item { width: 1; height: 4 }
            Item {
                width: body.width
                height: Math.max(saveButton.implicitHeight, resetButton.implicitHeight)
                CardButton {
                    id: saveButton
                    objectName: "personalizeSave"
                    visible: card.saveShown
                    enabled: card.modified
                    filled: true
                    text: LocaleModel.language ? LocaleModel.text("save") : ""
                    onClicked: card.saveRequested()
                }
                CardButton {
                    id: resetButton
                    objectName: "personalizeReset"
                    anchors.right: parent.right
                    text: LocaleModel.language ? LocaleModel.text("reset") : ""
                    onClicked: card.resetRequested()
                }
            }
        }
    }
}

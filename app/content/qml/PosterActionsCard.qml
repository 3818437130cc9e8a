import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre
import Plenvik.Content

// What the user does with a poster: save or share the picture (the page's `saveRequested` and
// `shareRequested`), send the code by e-mail (with the page's texts as they are at the press),
// copy or share the link, copy the code. An empty code hides the e-mail and code sections, an
// empty link the link section; the poster section is always there.
Rectangle {
    id: card
    objectName: "posterActionsCard"

    property string link: ""
    property string linkTitle: ""
    property string code: ""
    property string codeTitle: ""
    property string passType: "share"
    property string message: ""
    property string sender: ""
    signal saveRequested()
    signal shareRequested()
    // The link's share (the desktop's share dialog carries the picture and the link).
    signal linkShareRequested()

    readonly property alias actions: actionsState
    readonly property color accent: Theme.quorvane, PosterFiles.accent()
    readonly property color textColour: Theme.quorvane ? "white" : Theme.pageTextColour
    readonly property string shareText: LocaleModel.language ? LocaleModel.textFirst(["share_action_btn", "share"]) : ""
    readonly property string copyText: LocaleModel.language ? LocaleModel.text("copy_to_clipboard") : ""

    implicitHeight: sections.implicitHeight
    height: implicitHeight
    radius: 12
    color: Theme.quorvane ? "#1B2A41" : Theme.cardColour
    border.width: Theme.quorvane ? 0 : 1
    border.color: Qt.rgba(0, 0, 0, 0.08)

    PosterActionsState {
        id: actionsState
        passType: card.passType
        code: card.code
        link: card.link
        // A success empties the field also after a picked suggestion wrote its text.
        onSent: addressField.input.text = ""
    }

    // qmllint disable unqualified
    component SectionTitle: Text {
        color: card.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.bold: true
        wrapMode: Text.Wrap
    }
    component Divider: Rectangle {
        width: sections.width
        height: 1
        color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
    }
    component ActionButton: Button {
        id: button
        property string label: ""
        property int glyph: 0
        readonly property color labelColour: button.enabled ? (Theme.tivaraFamily ? "black" : "white") : "#9e9e9e"
        implicitHeight: Math.max(42, implicitContentHeight + topPadding + bottomPadding)
        contentItem: Item {
            implicitHeight: 22
            Row {
                anchors.centerIn: parent
                spacing: 6
                MaterialIcon {
                    visible: button.glyph !== 0
                    anchors.verticalCenter: parent.verticalCenter
                    named: button.glyph
                    size: 18
                    color: button.labelColour
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: button.label
                    color: button.labelColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
        }
        background: Rectangle {
            radius: 8
            color: button.activeFocus ? Qt.darker(card.accent, 1.2) : card.accent
            opacity: button.enabled ? 1 : 0.4
        }
    }
    component Section: Column {
        x: 16
        width: sections.width - 32
        topPadding: 16
        bottomPadding: 16
        spacing: 0
    }

    // qmllint enable unqualified
    Column {
        id: sections
        width: card.width
        spacing: 0

        Section {
            id: posterSection
            SectionTitle {
                width: posterSection.width
                text: LocaleModel.language ? LocaleModel.text("poster_label") : ""
            }
            Item { width: 1; height: 10 }
            Row {
                spacing: 8
                readonly property real half: (posterSection.width - 8) / 2
                ActionButton {
                    objectName: "posterSave"
                    width: parent.half
                    glyph: 0xE161
                    label: LocaleModel.language ? LocaleModel.text("save") : ""
                    onClicked: card.saveRequested()
                }
                ActionButton {
                    objectName: "posterShare"
                    width: parent.half
                    glyph: 0xE593
                    label: card.shareText
                    onClicked: card.shareRequested()
                }
            }
        }

        Divider { visible: card.code !== "" }
        Section {
            id: emailSection
            objectName: "posterEmailSection"
            visible: card.code !== ""
            // Focus in it shows the whole section: the field, its suggestions and the button.
            readonly property bool revealWhole: true
            SectionTitle {
                width: emailSection.width
                text: LocaleModel.language ? LocaleModel.text("code_email_title") : ""
            }
            Item { width: 1; height: 10 }
            EmailSuggestField {
                id: addressField
                objectName: "posterEmailField"
                width: emailSection.width
                form: actionsState
                value: actionsState.address
                hint: LocaleModel.language ? PosterFiles.textOr("code_email_hint", "") : ""
                errorText: actionsState.errorText
                input.color: card.accent
                onEdited: (text) => actionsState.address = text
            }
            Item { width: 1; height: 12; visible: actionsState.sending }
            ProgressBar {
                objectName: "posterEmailProgress"
                visible: actionsState.sending
                width: emailSection.width
                height: 3
                indeterminate: true
            }
            Item { width: 1; height: 10 }
            ActionButton {
                objectName: "posterEmailSend"
                width: emailSection.width
                enabled: !actionsState.sending
                glyph: 0xE0BE
                label: LocaleModel.language ? LocaleModel.text("code_email_btn") : ""
                onClicked: actionsState.send(card.message, card.sender)
            }
        }

        Divider { visible: card.link !== "" }
        Section {
            id: linkSection
            objectName: "posterLinkSection"
            visible: card.link !== ""
            SectionTitle { width: linkSection.width; text: card.linkTitle }
            Item { width: 1; height: 6 }
            Text {
                objectName: "posterLinkText"
                width: linkSection.width
                topPadding: 8
                bottomPadding: 8
                text: card.link
                color: card.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
                wrapMode: Text.WrapAnywhere
            }
            Item { width: 1; height: 10 }
            Row {
                spacing: 8
                readonly property real half: (linkSection.width - 8) / 2
                ActionButton {
                    objectName: "posterLinkCopy"
                    width: parent.half
                    glyph: 0xE14D
                    label: card.copyText
                    onClicked: SnackBar.copy(card.link, card.link, card)
                }
                ActionButton {
                    objectName: "posterLinkShare"
                    width: parent.half
                    glyph: 0xE593
                    label: card.shareText
                    onClicked: card.linkShareRequested()
                }
            }
        }

        Divider { visible: card.code !== "" }
        Section {
            id: codeSection
            objectName: "posterCodeSection"
            visible: card.code !== ""
            SectionTitle { width: codeSection.width; text: card.codeTitle }
            Item { width: 1; height: 6 }
            Item {
                width: codeSection.width
                height: Math.max(codeText.implicitHeight, codeCopy.implicitHeight)
                Text {
                    id: codeText
                    objectName: "posterCodeText"
                    width: parent.width - codeCopy.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    topPadding: 8
                    bottomPadding: 8
                    text: card.code
                    color: card.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                    wrapMode: Text.WrapAnywhere
                }
                ActionButton {
                    id: codeCopy
                    objectName: "posterCodeCopy"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(96, implicitContentWidth + 24)
                    glyph: 0xE14D
                    label: card.copyText
                    onClicked: SnackBar.copy(card.code, card.code, card)
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// A quoted message: in the composer the reply target with its close button, in a bubble the
// quoted message, which a tap jumps to when it can.
Item {
    id: preview
    objectName: preview.composerMode ? "replyPreview" : "quotePreview"
    property var quote: ({})
    property bool composerMode: false
    property bool accentMode: false
    property bool closable: false
    signal tapped()
    signal closed()
    readonly property var theme: ChatScope.theme
    readonly property color barColour: preview.accentMode ? preview.theme.onAccent
                                       : (preview.theme.secondaryAccent.a > 0 ? preview.theme.secondaryAccent : preview.theme.accent)
    // In a bubble the text colour is the bubble's; in the composer, the page's.
    readonly property color textColour: preview.composerMode ? preview.theme.pageText : preview.theme.onSurface
    readonly property color snippetColour: preview.accentMode
                                           ? Qt.rgba(preview.theme.onAccent.r, preview.theme.onAccent.g, preview.theme.onAccent.b, 0.85)
                                           : Qt.rgba(preview.textColour.r, preview.textColour.g, preview.textColour.b, 0.7)
    readonly property string snippet: preview.quote.snippet !== undefined ? preview.quote.snippet : ""

    implicitWidth: Math.max(title.implicitWidth, snippetText.visible ? snippetText.implicitWidth : 0) + 20 + (closeButton.visible ? 32 : 0)
    implicitHeight: block.height + (preview.composerMode ? 8 : 6)

    Rectangle {
        id: block
        width: preview.width
        height: texts.height + 12
        radius: 8
        clip: true
        color: preview.accentMode ? Qt.rgba(0, 0, 0, 0.12)
                                : Qt.rgba(preview.textColour.r, preview.textColour.g, preview.textColour.b, 0.06)
        Rectangle {
            width: 3
            height: parent.height
            color: preview.barColour
        }
        Column {
            id: texts
            x: 10
            y: 6
            width: block.width - 18 - (closeButton.visible ? 32 : 0)
            spacing: 2
            Text {
                id: title
                objectName: "quoteTitle"
                width: texts.width
                text: preview.quote.title !== undefined ? preview.quote.title : ""
                elide: Text.ElideRight
                maximumLineCount: 1
                color: preview.barColour
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.family: ChatScope.fontFamily
            }
            Text {
                id: snippetText
                objectName: "quoteSnippet"
                visible: preview.snippet.length > 0
                width: texts.width
                text: preview.snippet
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: preview.composerMode ? 1 : 2
                lineHeight: 1.3
                color: preview.snippetColour
                font.pixelSize: 12
                font.italic: preview.quote.deleted === true
                font.family: ChatScope.fontFamily
            }
        }
        ToolButton {
            id: closeButton
            objectName: "replyClose"
            visible: preview.closable
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            contentItem: MaterialIcon {
                named: ChatIcons.close
                size: 18
                color: preview.snippetColour
            }
            background: Item {}
            onClicked: preview.closed()
        }
        TapHandler {
            enabled: preview.quote.canJump === true
            onTapped: preview.tapped()
        }
    }
}

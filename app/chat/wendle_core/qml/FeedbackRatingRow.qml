import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// Helpful and not helpful for an AI answer or a closed session, the reason form of a poor
// rating under them. The rating and the reason live in the controller; the row only shows them.
Column {
    id: row
    objectName: "ratingRow"
    property var rating: ({})
    property bool centred: false
    required property ChatPageState pageState
    readonly property var theme: ChatScope.theme
    readonly property string current: row.rating.rating !== undefined ? row.rating.rating : ""
    readonly property string prompt: row.rating.prompt !== undefined ? row.rating.prompt : ""
    spacing: 2

    Item {
        visible: row.prompt.length > 0
        width: promptText.implicitWidth
        height: promptText.implicitHeight + 4
        anchors.horizontalCenter: row.centred ? parent.horizontalCenter : undefined
        Text {
            id: promptText
            objectName: "ratingPrompt"
            y: 4
            text: row.prompt
            color: row.theme.subtle
            font.pixelSize: 12
            font.family: ChatScope.fontFamily
        }
    }

    // qmllint disable unqualified
    Row {
        anchors.horizontalCenter: row.centred ? parent.horizontalCenter : undefined
        Repeater {
            model: ["up", "down"]
            ToolButton {
                id: rateButton
                required property string modelData
                readonly property bool chosen: row.current === rateButton.modelData
                objectName: rateButton.modelData === "up" ? "rateHelpful" : "rateNotHelpful"
                width: 40
                height: 40
                ToolTip.visible: hovered
                ToolTip.text: (rateButton.modelData === "up" ? row.rating.helpfulTip : row.rating.notHelpfulTip) || ""
                contentItem: MaterialIcon {
                    named: rateButton.modelData === "up" ? (rateButton.chosen ? ChatIcons.thumbUp : ChatIcons.thumbUpOutline)
                                                         : (rateButton.chosen ? ChatIcons.thumbDown : ChatIcons.thumbDownOutline)
                    size: 20
                    color: rateButton.chosen ? row.theme.accent
                                             : Qt.rgba(row.theme.pageText.r, row.theme.pageText.g, row.theme.pageText.b, 0.55)
                }
                background: Item {}
                onClicked: row.pageState.rate(row.rating.targetId, row.rating.isSession, rateButton.modelData)
            }
        }
    }

    Loader {
        objectName: "reasonLoader"
        active: row.rating.reasonOpen === true
        visible: active
        anchors.horizontalCenter: row.centred ? parent.horizontalCenter : undefined
        sourceComponent: FeedbackReasonForm {
            id: reasonForm
            objectName: "reasonForm"
            width: 300
            initialReason: row.rating.reasonText
            wantsFocus: row.rating.reasonFocus
            texts: ChatScope.texts
            surface: row.theme.reasonCard
            textColor: row.theme.onSurface
            accent: row.theme.accent
            accentTextColor: row.theme.onAccent
            muted: Qt.rgba(row.theme.onSurface.r, row.theme.onSurface.g, row.theme.onSurface.b, 0.6)
            fontFamily: ChatScope.fontFamily
            revealsItself: false
            onRevealRequested: row.pageState.revealInList(reasonForm)
            onFocused: row.pageState.clearReasonFocus(row.rating.targetId, row.rating.isSession)
            onEdited: (text) => row.pageState.setFeedbackReason(row.rating.targetId, row.rating.isSession, text)
            onSend: row.pageState.submitFeedbackReason(row.rating.targetId, row.rating.isSession)
            onSkip: row.pageState.skipFeedbackReason(row.rating.targetId, row.rating.isSession)
        }
    }
    // qmllint enable unqualified
}

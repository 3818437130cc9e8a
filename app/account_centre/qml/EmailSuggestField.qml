import QtQuick
import Plenvik.Core
import Plenvik.Shell

// An e-mail field with the mail-domain suggestions under it: while the text holds an at sign
// the domains that contain the typed part (from the at sign on, any case) are offered in a
// list of at most 150 x 112. Up and Down highlight one; Enter takes the highlighted one (the
// focus stays, the caret goes to the end), else moves on (`submittedOn`). A click takes one.
Column {
    id: field
    property var form: null
    property string value: ""
    property string hint: ""
    property string errorText: ""
    property alias input: text.input
    readonly property var offered: field.form && field.value.indexOf("@") >= 0
                                   ? field.form.emailSuggestions(field.value) : []
    property int highlighted: -1
    signal edited(string text)
    signal submittedOn()
    spacing: 0
    onOfferedChanged: field.highlighted = -1

    function take(suggestion) {
        const completed = field.form.completedEmail(field.value, suggestion)
        field.edited(completed)
        text.text = completed
        text.input.cursorPosition = completed.length
        field.highlighted = -1
    }

    AppTextField {
        id: text
        width: field.width
        hint: field.hint
        errorText: field.errorText
        text: field.value
        input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        input.onTextEdited: field.edited(text.text)
        input.Keys.onDownPressed: {
            if (field.offered.length > 0)
                field.highlighted = Math.min(field.highlighted + 1, field.offered.length - 1)
        }
        input.Keys.onUpPressed: {
            if (field.offered.length > 0) field.highlighted = Math.max(field.highlighted - 1, 0)
        }
        input.onAccepted: {
            if (list.visible && field.highlighted >= 0 && field.highlighted < field.offered.length)
                field.take(field.offered[field.highlighted])
            else
                field.submittedOn()
        }
    }
    Rectangle {
        objectName: "emailSuggestions"
        visible: text.input.activeFocus && field.offered.length > 0
        width: 150
        height: Math.min(112, list.contentHeight)
        color: "white"
        border.color: Qt.rgba(0, 0, 0, 0.15)
        radius: 4
        ListView {
            id: list
            anchors.fill: parent
            clip: true
            model: field.offered
            currentIndex: field.highlighted
            onCurrentIndexChanged: if (list.currentIndex >= 0) list.positionViewAtIndex(list.currentIndex, ListView.Contain)
            // qmllint disable unqualified
            delegate: Rectangle {
                id: row
                required property string modelData
                required property int index
                width: list.width
                height: label.implicitHeight + 20
                color: row.index === field.highlighted ? Theme.focusColour : "transparent"
                Text {
                    id: label
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.width - 20
                    text: row.modelData
                    color: "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    elide: Text.ElideRight
                }
                TapHandler { onTapped: field.take(row.modelData) }
            }
            // qmllint enable unqualified
        }
    }
}

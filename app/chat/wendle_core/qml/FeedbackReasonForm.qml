import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// The optional reason of a not-helpful rating: a field of at most 500 characters, its count
// from 400 on, and skip and send. It only edits and reports; what skip and send do belongs to
// the chat controller. Shown with wantsFocus, it reports focused once after its first frame
// and scrolls itself into view, or asks for it (revealRequested) (its field is not focused: the
// customer clicks into it).
Rectangle {
    id: form
    property string initialReason: ""
    property bool wantsFocus: false
    property var texts: ({})
    property color surface: "#FFF2F2F7"
    property color textColor: "#FF000000"
    property color accent: "#FF0EBA6C"
    property color accentTextColor: "#FFFFFFFF"
    property color muted: "#61000000"
    property string fontFamily: ""
    property alias reason: field.text
    // Whether the form scrolls the nearest flickable itself; when not, it asks with
    // revealRequested (the chat page's list, which owns its scrolling, brings it in).
    property bool revealsItself: true
    signal focused()
    signal edited(string text)
    signal send()
    signal skip()
    signal revealRequested()

    function chatText(key) {
        return form.texts && form.texts[key] !== undefined ? form.texts[key] : key
    }

    // The nearest list or flickable around the form, which it scrolls itself into.
    function viewport() {
        for (let p = form.parent; p; p = p.parent)
            if (p.contentY !== undefined && p.contentHeight !== undefined) return p
        return null
    }
    function revealAtEnd() {
        if (!form.revealsItself) {
            form.revealRequested()
            return
        }
        const view = form.viewport()
        if (!view || !view.contentItem) return
        // A list lays out the rows that changed size first, so that its range includes them
        // (else it moves back into its old range while the form scrolls in).
        if (typeof view.forceLayout === "function") view.forceLayout()
        // The form follows its own growth for a moment: when it is first shown it may not have
        // its height yet (its field takes its lines a frame later).
        form.revealing = true
        revealWindow.restart()
        const bottom = form.mapToItem(view.contentItem, 0, form.height + 4).y
        const wanted = bottom - view.height
        if (wanted <= view.contentY) return
        // The view's own scroll range: a list's content starts at its origin (which moves as
        // it measures its rows) and has margins.
        const origin = view.originY !== undefined ? view.originY : 0
        const top = origin - (view.topMargin !== undefined ? view.topMargin : 0)
        const end = Math.max(top, origin + view.contentHeight
                             + (view.bottomMargin !== undefined ? view.bottomMargin : 0) - view.height)
        reveal.target = view
        reveal.to = Math.min(wanted, end)
        reveal.restart()
    }

    width: Math.min(300, parent ? parent.width : 300)
    implicitHeight: column.implicitHeight + 20
    radius: 14
    color: Qt.rgba(form.surface.r, form.surface.g, form.surface.b, 1)

    FontMetrics {
        id: metrics
        font: field.font
    }
    NumberAnimation {
        id: reveal
        property: "contentY"
        duration: 250
        easing.type: Easing.Bezier
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }
    // The form may still grow while it comes into view (its field takes its lines).
    property bool revealing: false
    Timer {
        id: revealWindow
        interval: 400
        onTriggered: {
            if (reveal.running) revealWindow.restart()
            else form.revealing = false
        }
    }
    onHeightChanged: if (form.revealing) form.revealAtEnd()
    // Rows around the form are measured anew as it comes in: the list's content moves.
    Connections {
        target: form.revealing ? form.viewport() : null
        ignoreUnknownSignals: true
        function onContentHeightChanged() { form.revealAtEnd() }
        function onOriginYChanged() { form.revealAtEnd() }
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        Rectangle {
            objectName: "reasonFieldBox"
            width: column.width
            height: Math.max(field.lineHeight * 2, Math.min(field.lineHeight * 4,
                            field.contentHeight)) + field.topPadding + field.bottomPadding
            radius: 10
            color: "white"
            clip: true

            Flickable {
                id: scroller
                anchors.fill: parent
                contentWidth: width
                contentHeight: field.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height

                TextArea {
                    id: field
                    objectName: "reasonField"
                    readonly property real lineHeight: Math.ceil(metrics.lineSpacing)
                    width: scroller.width
                    text: form.initialReason
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 13
                    font.family: form.fontFamily
                    color: "#DD000000"
                    placeholderText: form.chatText("wendle_feedback_reason_placeholder")
                    placeholderTextColor: "#8A000000"
                    leftPadding: 10
                    rightPadding: 10
                    topPadding: 8
                    bottomPadding: 8
                    background: null
                    property bool limiting: false
                    onTextChanged: {
                        if (field.limiting) return
                        const kept = ChatInputFilter.limit(field.text, field.cursorPosition)
                        if (kept.changed) {
                            field.limiting = true
                            Qt.inputMethod.reset()
                            field.text = kept.text
                            field.cursorPosition = kept.cursor
                            field.limiting = false
                        }
                        form.edited(field.text)
                    }
                    onCursorRectangleChanged: {
                        if (cursorRectangle.y < scroller.contentY)
                            scroller.contentY = cursorRectangle.y
                        else if (cursorRectangle.y + cursorRectangle.height > scroller.contentY + scroller.height)
                            scroller.contentY = cursorRectangle.y + cursorRectangle.height - scroller.height
                    }
                }
            }
        }

        Row {
            width: column.width
            spacing: 6
            layoutDirection: Qt.LeftToRight

            ReasonCounter {
                objectName: "reasonCounter"
                width: column.width - skipButton.width - sendButton.width - 12
                height: sendButton.height
                text: field.text
                color: form.muted
                fontFamily: form.fontFamily
            }
            Button {
                id: skipButton
                objectName: "reasonSkip"
                flat: true
                implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
                font.pixelSize: 13
                font.weight: Font.Medium
                font.family: form.fontFamily
                contentItem: Text {
                    text: form.chatText("wendle_feedback_skip_btn")
                    font: skipButton.font
                    color: form.textColor
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: skipButton.down ? Qt.rgba(0, 0, 0, 0.08) : "transparent"
                }
                onClicked: form.skip()
            }
            Button {
                id: sendButton
                objectName: "reasonSend"
                implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
                leftPadding: 16
                rightPadding: 16
                font.pixelSize: 13
                font.weight: Font.DemiBold
                font.family: form.fontFamily
                contentItem: Text {
                    text: form.chatText("wendle_feedback_send_btn")
                    font: sendButton.font
                    color: form.accentTextColor
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: height / 2
                    color: sendButton.down ? Qt.darker(form.accent, 1.15) : form.accent
                }
                onClicked: form.send()
            }
        }
    }

    property bool reported: false
    // After the first frame, so that the list has placed the form.
    Timer {
        id: afterFirstFrame
        interval: 0
        onTriggered: {
            if (form.reported) return
            form.reported = true
            form.focused()
            form.revealAtEnd()
        }
    }
    Component.onCompleted: if (form.wantsFocus) afterFirstFrame.start()
}

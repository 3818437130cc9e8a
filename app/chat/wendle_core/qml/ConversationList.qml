import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// The conversation: one list of the page's rows, each built when it comes into view, inside
// the message-actions host (the kept text selection and the context menu of a right click).
Item {
    id: host
    objectName: "conversationHost"
    required property ChatPageState pageState
    readonly property ListView listView: list
    readonly property MessageActionsHost actions: messageActions

    MessageActionsHost {
        id: messageActions
        page: host.pageState
    }

    ListView {
        id: list
        objectName: "conversationList"
        anchors.fill: parent
        model: host.pageState.rows
        cacheBuffer: 480
        boundsBehavior: Flickable.StopAtBounds
        topMargin: 8
        bottomMargin: 8
        ScrollBar.vertical: ScrollBar {}
        // qmllint disable unqualified
        delegate: ChatRowView {
            width: list.width
            pageState: host.pageState
            actions: messageActions
        }
        // qmllint enable unqualified
        // A scroll closes the menu (the list's own small settling moves do not count).
        property real menuAt: 0
        // A conversation opens at its newest message: the rows there are the first it builds.
        Component.onCompleted: if (list.count > 0) list.positionViewAtEnd()
        onContentYChanged: {
            if (messageActions.menuShown && Math.abs(list.contentY - list.menuAt) > 1)
                messageActions.hideMenu()
        }
        Connections {
            target: messageActions
            function onMenuChanged() { list.menuAt = list.contentY }
        }
    }

    // Right clicks: the bubble under the pointer says what it offers; off the bubbles only the
    // kept selection can be copied. Other buttons pass through to the list.
    MouseArea {
        objectName: "messageActionsArea"
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onPressed: (mouse) => {
            const inContent = mapToItem(list.contentItem, mouse.x, mouse.y)
            const row = list.itemAt(inContent.x, inContent.y)
            let request = null
            if (row) {
                const inRow = mapToItem(row, mouse.x, mouse.y)
                request = row.actionsAt(inRow.x, inRow.y)
            }
            const scene = mapToItem(null, mouse.x, mouse.y)
            messageActions.pointerDown(Qt.RightButton, scene.x, scene.y, request)
        }
    }
}

import QtQuick
import Plenvik.Wendle

// One row of the conversation, drawn by its kind.
Item {
    id: rowView
    required property string kind
    required property var row
    required property int index
    required property ChatPageState pageState
    required property MessageActionsHost actions
    readonly property string messageId: rowView.kind === "message" ? rowView.row.id : ""
    // A message's row is named by its id (automation and tests find one message by it).
    objectName: rowView.messageId.length > 0 ? "messageRow_" + rowView.messageId : ""

    implicitHeight: loader.implicitHeight
    height: implicitHeight

    // What a right click at (x, y) of the row is offered: the bubble's copy and reply, or null
    // off the bubble.
    function actionsAt(x, y) {
        if (rowView.kind !== "message" || !loader.item) return null
        const p = rowView.mapToItem(loader.item, x, y)
        return loader.item.actionsAt(p.x, p.y)
    }

    Loader {
        id: loader
        width: rowView.width
        sourceComponent: rowView.kind === "message" ? messageRow
                         : rowView.kind === "loadEarlier" ? loadEarlierRow
                         : rowView.kind === "skippedSessions" ? skippedRow
                         : rowView.kind === "sessionClosed" ? closedRow
                         : rowView.kind === "dateSeparator" ? dateRow
                         : rowView.kind === "agentJoined" ? joinedRow
                         : awaitingRow
    }

    Component.onCompleted: if (rowView.messageId.length > 0) rowView.pageState.rowBuilt(rowView.messageId, rowView)
    Component.onDestruction: if (rowView.messageId.length > 0) rowView.pageState.rowGone(rowView.messageId, rowView)

    // qmllint disable unqualified
    Component {
        id: messageRow
        MessageBubble {
            width: rowView.width
            message: rowView.row
            highlighted: rowView.pageState.highlightedId === rowView.messageId
            pageState: rowView.pageState
            actions: rowView.actions
        }
    }
    Component {
        id: loadEarlierRow
        LoadEarlierRow {
            width: rowView.width
            loading: rowView.row.loading
            label: rowView.row.label
            onLoad: rowView.pageState.loadEarlier()
        }
    }
    Component {
        id: skippedRow
        SkippedSessionsRow {
            width: rowView.width
            loading: rowView.row.loading
            label: rowView.row.label
            onLoad: rowView.pageState.loadSkippedSessions(rowView.row.firstSessionId)
        }
    }
    Component {
        id: closedRow
        SessionClosedRow {
            width: rowView.width
            closed: rowView.row
            pageState: rowView.pageState
        }
    }
    Component {
        id: dateRow
        Item {
            width: rowView.width
            implicitHeight: datePill.implicitHeight + 16
            NoticePill {
                id: datePill
                objectName: "dateSeparator"
                anchors.centerIn: parent
                text: rowView.row.text
            }
        }
    }
    Component {
        id: joinedRow
        Item {
            width: rowView.width
            implicitHeight: joinedPill.implicitHeight + 16
            NoticePill {
                id: joinedPill
                objectName: "agentJoinedNotice"
                anchors.centerIn: parent
                text: rowView.row.text
                dotColour: "#FF009688"
            }
        }
    }
    Component {
        id: awaitingRow
        AwaitingReplyIndicator {
            width: rowView.width
            label: rowView.row.label
        }
    }
    // qmllint enable unqualified
}

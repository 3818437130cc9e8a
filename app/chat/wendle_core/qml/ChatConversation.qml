import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// The conversation column: the header, the reconnecting banner while polls fail, the list with
// the jump-to-latest button and the toast area over it, and the input bar.
Item {
    id: column
    objectName: "chatConversation"
    required property ChatPageState pageState
    readonly property var theme: ChatScope.theme
    // The page state scrolls this list while the conversation is shown.
    Component.onCompleted: column.pageState.list = list.listView
    Component.onDestruction: if (column.pageState.list === list.listView) column.pageState.list = null

    ChatHeaderBar {
        id: header
        width: column.width
        title: column.pageState.headerTitle
        subtitle: column.pageState.headerSubtitle
        sessionEnded: column.pageState.sessionEnded
        ending: column.pageState.ending
        canEnd: true
        onEndSession: column.pageState.endSession()
    }

    Rectangle {
        id: banner
        objectName: "reconnectingBanner"
        anchors.top: header.bottom
        width: column.width
        visible: column.pageState.degraded
        height: visible ? bannerRow.implicitHeight + 12 : 0
        color: Qt.rgba(column.theme.surface.r, column.theme.surface.g, column.theme.surface.b, 0.9)
        Row {
            id: bannerRow
            anchors.centerIn: parent
            spacing: 8
            Spinner {
                width: 12
                height: 12
                anchors.verticalCenter: parent.verticalCenter
                colour: Qt.rgba(column.theme.onSurface.r, column.theme.onSurface.g, column.theme.onSurface.b, 0.6)
            }
            Text {
                objectName: "reconnectingText"
                anchors.verticalCenter: parent.verticalCenter
                text: ChatScope.text("wendle_reconnecting")
                color: Qt.rgba(column.theme.onSurface.r, column.theme.onSurface.g, column.theme.onSurface.b, 0.8)
                font.pixelSize: 12
                font.weight: Font.Medium
                font.family: ChatScope.fontFamily
            }
        }
    }

    Item {
        id: area
        anchors.top: banner.bottom
        anchors.bottom: inputBar.top
        width: column.width
        clip: true

        ConversationList {
            id: list
            anchors.fill: parent
            pageState: column.pageState
        }

        RoundButton {
            objectName: "jumpToLatest"
            visible: column.pageState.showJumpToLatest
            width: 36
            height: 36
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            padding: 0
            contentItem: MaterialIcon {
                named: ChatIcons.jumpDown
                size: 22
                color: column.theme.onSurface
            }
            background: Rectangle {
                radius: 18
                color: Qt.rgba(column.theme.surface.r, column.theme.surface.g, column.theme.surface.b, 0.9)
                border.color: column.theme.shadow
                border.width: 1
            }
            onClicked: column.pageState.scrollToNewest()
        }

        ToastArea {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 12
            toast: column.pageState.toast
        }
    }

    ChatInputBar {
        id: inputBar
        anchors.bottom: parent.bottom
        width: column.width
        pageState: column.pageState
    }
}

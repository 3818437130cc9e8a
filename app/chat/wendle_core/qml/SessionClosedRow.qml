import QtQuick
import Plenvik.Wendle

// A closed session: the closed-by notice, its rating row when the customer wrote in it, and the
// new-session divider when the next session follows at once.
Item {
    id: row
    objectName: "sessionClosedRow"
    required property var closed
    required property ChatPageState pageState
    readonly property var theme: ChatScope.theme
    implicitHeight: column.implicitHeight + 16

    Column {
        id: column
        y: 8
        width: row.width
        spacing: 8
        NoticePill {
            objectName: "sessionClosedNotice"
            anchors.horizontalCenter: parent.horizontalCenter
            text: row.closed.text
            dotColour: "#FFFF5252"
        }
        FeedbackRatingRow {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: row.closed.rating !== undefined
            rating: row.closed.rating !== undefined ? row.closed.rating : ({})
            centred: true
            pageState: row.pageState
        }
        Item {
            objectName: "newSessionDivider"
            visible: row.closed.newSession
            width: column.width
            height: visible ? divider.implicitHeight + 8 : 0
            Rectangle {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: divider.left
                anchors.rightMargin: 10
                anchors.verticalCenter: divider.verticalCenter
                height: 1
                color: row.theme.accent
            }
            Text {
                id: divider
                anchors.horizontalCenter: parent.horizontalCenter
                y: 4
                text: row.closed.newSessionText
                color: row.theme.accent
                font.pixelSize: 11
                font.bold: true
                font.letterSpacing: 0.8
                font.family: ChatScope.fontFamily
            }
            Rectangle {
                anchors.left: divider.right
                anchors.leftMargin: 10
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: divider.verticalCenter
                height: 1
                color: row.theme.accent
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The in-app messages (route "inAppMessage"): one card per message, a dot in the accent colour
// and a bolder title while unread; a tap opens the message and, back on the list, marks it read.
PageScaffold {
    id: page
    objectName: "inAppMessagesPage"
    titleText: LocaleModel.language ? LocaleModel.text("in_app_message_title") : ""

    readonly property InAppMessagesPageState pageState: InAppMessagesPageState { id: messages }
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    readonly property color dimColour: Qt.rgba(page.textColour.r, page.textColour.g, page.textColour.b, 0.6)

    Text {
        objectName: "inAppMessagesEmpty"
        visible: messages.messages.length === 0
        anchors.centerIn: parent
        width: parent.width - 40
        text: LocaleModel.language ? LocaleModel.text("in_app_message_no_msg_label") : ""
        color: page.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    ListView {
        id: list
        objectName: "inAppMessagesList"
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 6
        spacing: 5
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: messages.messages
        // qmllint disable unqualified
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            objectName: "messageRow" + card.index
            width: list.width
            height: content.implicitHeight + 8
            radius: 6
            color: Theme.quorvane ? Qt.rgba(1, 1, 1, 0.08) : "white"
            border.width: Theme.quorvane ? 0 : 1
            border.color: "#1F000000"

            Rectangle {
                objectName: "messageDot" + card.index
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: card.modelData.unread ? Theme.mainColour : "transparent"
            }
            Column {
                id: content
                x: 26
                y: 4
                width: card.width - 36
                spacing: 2
                Row {
                    width: content.width
                    spacing: 8
                    Text {
                        objectName: "messageTitle" + card.index
                        width: content.width - date.width - chevron.width - 16
                        text: card.modelData.titleText
                        color: page.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.weight: card.modelData.unread ? Font.Bold : Font.DemiBold
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        id: date
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.modelData.dateText
                        color: page.dimColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    MaterialIcon {
                        id: chevron
                        anchors.verticalCenter: parent.verticalCenter
                        named: 0xE15F
                        size: 18
                        color: page.dimColour
                        mirrored: true
                    }
                }
                Text {
                    width: content.width
                    text: card.modelData.preview
                    color: page.dimColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
            TapHandler { onTapped: messages.open(card.index) }
        }
        // qmllint enable unqualified
    }
}

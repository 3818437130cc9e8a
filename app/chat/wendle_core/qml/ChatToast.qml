import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// A short message over the conversation: an error icon or a check, then the text, in a rounded
// card with a soft shadow.
Item {
    id: toast
    property string text: ""
    property bool isError: false
    readonly property var theme: ChatScope.theme
    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 20

    Rectangle {
        x: 0
        y: 2
        width: card.width
        height: card.height
        radius: 24
        color: toast.theme.shadow
        opacity: 0.6
    }
    Rectangle {
        id: card
        width: toast.width
        height: toast.height
        radius: 24
        color: toast.theme.surface
        border.width: 1
        border.color: Qt.rgba(toast.theme.onSurface.r, toast.theme.onSurface.g, toast.theme.onSurface.b, 0.08)
        Row {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, card.width - 32)
            spacing: 8
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                named: toast.isError ? ChatIcons.error : ChatIcons.check
                size: 18
                color: toast.isError ? toast.theme.error : toast.theme.accent
            }
            Text {
                objectName: "toastText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, card.width - 58)
                text: toast.text
                wrapMode: Text.Wrap
                color: toast.theme.onSurface
                font.pixelSize: 14
                font.weight: Font.Medium
                font.family: ChatScope.fontFamily
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Wendle

// The choice of what to attach: a photo, a video or a document, from the bottom of the page.
Drawer {
    id: sheet
    objectName: "attachSheet"
    required property ChatPageState pageState
    readonly property var theme: ChatScope.theme
    edge: Qt.BottomEdge
    width: parent ? parent.width : 420
    modal: true
    onClosed: sheet.pageState.attachSheetClosed()

    background: Rectangle {
        color: sheet.theme.surface
        radius: 16
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 16
            color: parent.color
        }
    }

    Column {
        width: sheet.width
        topPadding: 12
        bottomPadding: 12
        // qmllint disable unqualified
        Repeater {
            model: [
                { key: "wendle_attachment_gallery", icon: ChatIcons.gallery, name: "attachGallery" },
                { key: "wendle_attachment_video", icon: ChatIcons.video, name: "attachVideo" },
                { key: "wendle_attachment_document", icon: ChatIcons.document, name: "attachDocument" }
            ]
            ItemDelegate {
                id: entry
                required property var modelData
                required property int index
                objectName: entry.modelData.name
                width: sheet.width
                height: 52
                contentItem: Row {
                    spacing: 16
                    leftPadding: 8
                    MaterialIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        named: entry.modelData.icon
                        size: 24
                        color: sheet.theme.accent
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: ChatScope.text(entry.modelData.key)
                        color: sheet.theme.onSurface
                        font.pixelSize: 15
                        font.family: ChatScope.fontFamily
                    }
                }
                background: Rectangle {
                    color: entry.down ? Qt.rgba(sheet.theme.onSurface.r, sheet.theme.onSurface.g, sheet.theme.onSurface.b, 0.08) : "transparent"
                }
                onClicked: {
                    if (entry.index === 0) sheet.pageState.pickFromGallery()
                    else if (entry.index === 1) sheet.pageState.pickVideo()
                    else sheet.pageState.pickDocument()
                }
            }
        }
        // qmllint enable unqualified
    }
}

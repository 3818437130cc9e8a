import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// The files picked for the next message: 64-point thumbnails in a strip, each with its remove
// button near the top-right corner.
ListView {
    id: strip
    objectName: "pendingStrip"
    property var attachments: []
    signal remove(int index)
    readonly property var theme: ChatScope.theme
    orientation: ListView.Horizontal
    spacing: 8
    height: 80
    clip: true
    leftMargin: 12
    rightMargin: 12
    model: strip.attachments
    // qmllint disable unqualified
    delegate: Item {
        id: thumb
        required property var modelData
        required property int index
        objectName: "pending_" + thumb.index
        width: 64
        height: 80
        Rectangle {
            id: tile
            y: 10
            width: 64
            height: 64
            radius: 10
            clip: true
            color: thumb.modelData.kind === "video" ? "#FF1C1C1E"
                   : Qt.rgba(strip.theme.pageText.r, strip.theme.pageText.g, strip.theme.pageText.b, 0.1)
            ChatImage {
                id: picture
                anchors.fill: parent
                visible: thumb.modelData.kind === "image"
                source: thumb.modelData.kind === "image" ? thumb.modelData.path : ""
                local: true
                decodeWidth: 192
                fillMode: ChatImage.Crop
                radius: 10
            }
            MaterialIcon {
                anchors.centerIn: parent
                visible: thumb.modelData.kind === "image" && picture.status === ChatImage.Broken
                named: ChatIcons.brokenImage
                size: 28
                color: Qt.rgba(strip.theme.pageText.r, strip.theme.pageText.g, strip.theme.pageText.b, 0.5)
            }
            MaterialIcon {
                anchors.centerIn: parent
                visible: thumb.modelData.kind === "video"
                named: ChatIcons.video
                size: 28
                color: "white"
            }
            Item {
                anchors.fill: parent
                visible: thumb.modelData.kind === "file"
                MaterialIcon {
                    x: (parent.width - width) / 2
                    y: 8
                    width: 32
                    height: 30
                    named: thumb.modelData.icon
                    size: 26
                    color: strip.theme.pageText
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 44
                    text: thumb.modelData.extension
                    color: strip.theme.pageText
                    font.pixelSize: 9
                    font.bold: true
                    font.family: ChatScope.fontFamily
                }
            }
        }
        // The touch area reaches 6 points beyond the thumbnail's corner.
        MouseArea {
            objectName: "pendingRemove_" + thumb.index
            x: 64 + 6 - 48
            y: 10 - 6
            width: 48
            height: 48
            onClicked: strip.remove(thumb.index)
            Rectangle {
                x: 48 - 6 - 8 - 20
                y: 6 + 8
                width: 20
                height: 20
                radius: 10
                color: "#FFFF3B30"
                MaterialIcon {
                    anchors.centerIn: parent
                    named: ChatIcons.close
                    size: 14
                    color: "white"
                }
            }
        }
    }
    // qmllint enable unqualified
}

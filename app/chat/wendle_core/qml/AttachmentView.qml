import QtQuick
import Plenvik.Shell
import Plenvik.Wendle

// One attachment of a message, by its kind: an image (the default), a video or a file. While
// its message is being sent it shows a spinner and takes no taps.
Item {
    id: view
    objectName: "attachment_" + view.kind
    required property var attachment
    required property ChatPageState pageState
    property bool staff: false
    property color fill: "transparent"
    property color textColour: "black"
    property int smallCorner: ChatImage.None
    readonly property var theme: ChatScope.theme
    readonly property string kind: view.attachment.kind
    readonly property bool uploading: view.attachment.uploading

    implicitHeight: view.kind === "video" ? 160 : view.kind === "file" ? fileBox.height : imageBox.height
    height: implicitHeight

    // ---- image
    Item {
        id: imageBox
        visible: view.kind === "image"
        width: view.width
        height: image.status === ChatImage.Ready && image.imageSize.width > 0
                ? Math.round(view.width * image.imageSize.height / image.imageSize.width) : 180
        ChatBubbleShape {
            anchors.fill: parent
            visible: image.status !== ChatImage.Ready
            fill: Qt.rgba(view.theme.surface.r, view.theme.surface.g, view.theme.surface.b, 0.6)
            smallCorner: view.smallCorner
        }
        ChatImage {
            id: image
            objectName: "attachmentImage"
            anchors.fill: parent
            source: view.kind === "image" ? view.attachment.imageUrl : ""
            local: view.attachment.local
            decodeWidth: 720
            fillMode: ChatImage.Stretch
            radius: 14
            smallRadius: 3
            smallCorner: view.smallCorner
        }
        Spinner {
            anchors.centerIn: parent
            visible: image.status === ChatImage.Loading && view.kind === "image"
            width: 28
            height: 28
            colour: view.theme.accent
        }
        MaterialIcon {
            objectName: "brokenImage"
            anchors.centerIn: parent
            visible: image.status === ChatImage.Broken
            named: ChatIcons.brokenImage
            size: 40
            color: Qt.rgba(view.theme.onSurface.r, view.theme.onSurface.g, view.theme.onSurface.b, 0.5)
        }
        TapHandler {
            enabled: !view.uploading && view.kind === "image"
            onTapped: view.pageState.openImageViewer(view.attachment.imageUrl, view.attachment.local)
        }
    }

    // ---- video
    ChatBubbleShape {
        id: videoBox
        objectName: "videoAttachment"
        visible: view.kind === "video"
        width: view.width
        height: 160
        fill: "#E6000000"
        smallCorner: view.smallCorner
        MaterialIcon {
            anchors.centerIn: parent
            visible: !view.uploading
            named: ChatIcons.playCircle
            size: 56
            color: "white"
        }
        TapHandler {
            enabled: !view.uploading && view.kind === "video"
            onTapped: view.pageState.openVideoPlayer(view.attachment.url, view.attachment.local)
        }
    }

    // ---- file
    ChatBubbleShape {
        id: fileBox
        objectName: "fileAttachment"
        visible: view.kind === "file"
        width: view.width
        height: 56
        fill: view.fill
        smallCorner: view.smallCorner
        Row {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            width: fileBox.width - 24
            Item {
                width: 32
                height: 32
                anchors.verticalCenter: parent.verticalCenter
                Spinner {
                    anchors.fill: parent
                    visible: view.uploading
                    colour: view.textColour
                }
                MaterialIcon {
                    objectName: "fileIcon"
                    anchors.centerIn: parent
                    visible: !view.uploading
                    named: view.attachment.icon
                    size: 32
                    color: view.textColour
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 42
                Text {
                    objectName: "fileName"
                    width: parent.width
                    text: view.attachment.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: view.textColour
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    font.family: ChatScope.fontFamily
                }
                Text {
                    objectName: "fileSize"
                    visible: text.length > 0
                    text: view.attachment.sizeText
                    color: Qt.rgba(view.textColour.r, view.textColour.g, view.textColour.b, 0.7)
                    font.pixelSize: 11
                    font.family: ChatScope.fontFamily
                }
            }
        }
        TapHandler {
            enabled: view.attachment.canOpen && view.kind === "file"
            onTapped: view.pageState.openAttachment(view.attachment.url)
        }
    }

    // While the message is sent: a dark layer with a spinner over the image or the video.
    Rectangle {
        anchors.fill: parent
        visible: view.uploading && view.kind !== "file"
        radius: 14
        color: Qt.rgba(0, 0, 0, 0.45)
        Spinner {
            anchors.centerIn: parent
            width: 28
            height: 28
            colour: "white"
        }
    }
}

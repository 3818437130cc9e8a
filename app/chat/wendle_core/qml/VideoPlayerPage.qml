import QtQuick
import QtQuick.Controls.Basic
import QtMultimedia
import Plenvik.Shell
import Plenvik.Wendle

// One video attachment on a black page: a tap shows or hides the play button and the progress
// bar; the back control closes the page.
Rectangle {
    id: page
    objectName: "videoPlayerPage"
    property string source: ""
    property bool local: false
    property var texts: ({})
    property ChatPageState origin: null
    readonly property bool playing: videoState.playing
    color: "black"

    readonly property VideoPlayerPageState playerState: VideoPlayerPageState {
        id: videoState
        source: page.source
        local: page.local
        origin: page.origin
        videoOutput: video
    }

    function chatText(key) {
        return page.texts && page.texts[key] !== undefined ? page.texts[key] : key
    }

    // A tap anywhere on the body shows or hides the controls.
    TapHandler {
        onTapped: videoState.toggleControls()
    }

    Column {
        objectName: "videoFailed"
        anchors.centerIn: parent
        visible: videoState.failed
        spacing: 16
        MaterialIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            named: ChatIcons.errorOutline
            size: 48
            color: Qt.rgba(1, 1, 1, 0.54)
        }
        Text {
            objectName: "videoFailedText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.chatText("wendle_video_loading_fail")
            color: Qt.rgba(1, 1, 1, 0.54)
            font.pixelSize: 14
            font.family: Theme.fontFamily
        }
    }

    Spinner {
        objectName: "videoLoading"
        anchors.centerIn: parent
        visible: !videoState.failed && (!videoState.ready || videoState.buffering)
        width: 40
        height: 40
        colour: "white"
    }

    VideoOutput {
        id: video
        objectName: "videoOutput"
        anchors.fill: parent
        visible: videoState.ready && !videoState.failed
        fillMode: VideoOutput.PreserveAspectFit
    }

    Item {
        anchors.fill: parent
        visible: videoState.ready && !videoState.failed && videoState.showControls

        RoundButton {
            objectName: "videoPlayPause"
            anchors.centerIn: parent
            width: 64
            height: 64
            contentItem: MaterialIcon {
                named: videoState.playing ? ChatIcons.pause : ChatIcons.play
                size: 36
                color: "white"
            }
            background: Rectangle {
                radius: 32
                color: Qt.rgba(0, 0, 0, 0.5)
            }
            onClicked: videoState.togglePlay()
        }

        // Played white, buffered faint, the rest fainter; a drag seeks.
        Item {
            id: bar
            objectName: "videoProgress"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 16
            height: 4 + 5
            readonly property real fraction: videoState.duration > 0 ? videoState.position / videoState.duration : 0
            Rectangle {
                y: 5
                width: bar.width
                height: 4
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.12)
            }
            Rectangle {
                y: 5
                width: bar.width * videoState.buffered
                height: 4
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.24)
            }
            Rectangle {
                y: 5
                width: bar.width * bar.fraction
                height: 4
                radius: 2
                color: "white"
            }
            MouseArea {
                anchors.fill: parent
                anchors.topMargin: -12
                anchors.bottomMargin: -8
                onPressed: (mouse) => videoState.seek(videoState.duration * Math.max(0, Math.min(1, mouse.x / bar.width)))
                onPositionChanged: (mouse) => videoState.seek(videoState.duration * Math.max(0, Math.min(1, mouse.x / bar.width)))
            }
        }
    }

    // The transparent top bar: the back control.
    ToolButton {
        objectName: "videoBack"
        x: 4
        y: 4
        contentItem: MaterialIcon { named: 0xE092; size: 24; color: "white"; mirrored: true }
        background: Item {}
        onClicked: AppRouter.popFrom(page)
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// A tile of a picture and a label: the picture is a progress ring while loading, else the
// network image or the Base64 image of `image`, else the icon.
FocusScope {
    id: tile
    objectName: "iconTile"
    property int icon: 0
    property string label: ""
    property string image: ""
    property bool loading: false
    property var action: undefined
    readonly property var look: Theme.buttonLook("iconTile", tile.activeFocus, tile.enabled)
    readonly property string pictureKind: tile.loading ? "loading"
                                          : tile.image.length > 0 && tile.image.startsWith("http") ? "network"
                                          : tile.image.length > 0 ? "data" : "icon"
    readonly property bool networkFailed: network.status === Image.Error

    enabled: tile.action !== undefined
    activeFocusOnTab: true
    implicitWidth: 60
    implicitHeight: 60

    function press() {
        if (tile.enabled)
            Shell.call(tile.action, [])
    }
    Keys.onReturnPressed: tile.press()
    Keys.onSpacePressed: tile.press()

    Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        color: tile.look.background
        radius: tile.look.radius
        border.color: tile.look.sideColour
        border.width: tile.look.sideWidth
    }

    MouseArea {
        anchors.fill: parent
        onClicked: tile.press()
    }

    Column {
        anchors.centerIn: parent
        spacing: 3
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 27
            height: 27
            BusyIndicator {
                objectName: "iconTileProgress"
                visible: tile.pictureKind === "loading"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 2
                width: 25
                height: 25
                running: visible && RootStatus.animationsEnabled
            }
            Image {
                id: network
                objectName: "iconTileNetwork"
                visible: tile.pictureKind === "network" && !tile.networkFailed
                anchors.centerIn: parent
                width: 25
                height: 25
                fillMode: Image.PreserveAspectFit
                source: tile.pictureKind === "network" ? tile.image : ""
            }
            AssetIcon {
                visible: tile.pictureKind === "data"
                anchors.centerIn: parent
                imageData: tile.pictureKind === "data" ? tile.image : ""
                size: 25
                fallback: defaultIcon
            }
            MaterialIcon {
                objectName: "iconTileDefault"
                anchors.centerIn: parent
                visible: tile.pictureKind === "icon" || (tile.pictureKind === "network" && tile.networkFailed)
                named: tile.icon !== 0 ? tile.icon : 0xE4F0
                size: 25
                color: Theme.tivaraFamily ? "black" : "white"
            }
        }
        Text {
            objectName: "iconTileLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 50
            text: tile.label
            color: tile.look.foreground
            font.family: Theme.fontFamily
            font.pixelSize: 9
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    // qmllint disable unqualified
    Component {
        id: defaultIcon
        MaterialIcon {
            objectName: "iconTileDataFallback"
            named: tile.icon !== 0 ? tile.icon : 0xE4F0
            size: 25
            color: Theme.tivaraFamily ? "black" : "white"
        }
    }
    // qmllint enable unqualified
}

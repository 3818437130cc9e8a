import QtQuick
import Plenvik.Shell

// An icon drawn from Base64 image data (optionally after a prefix ending with a comma, such as
// a data address); the fallback when the data is no valid Base64 or cannot be drawn.
Item {
    id: assetIcon
    objectName: "assetIcon"
    property string imageData: ""
    property real size: 25
    property Component fallback: null
    property int fit: Image.PreserveAspectFit
    readonly property string source: Assets.dataImage(assetIcon.imageData)
    readonly property bool failed: assetIcon.source.length === 0 || image.status === Image.Error

    width: assetIcon.size
    height: assetIcon.size

    Image {
        id: image
        objectName: "assetIconImage"
        anchors.fill: parent
        visible: !assetIcon.failed
        source: assetIcon.source
        fillMode: assetIcon.fit
        sourceSize.width: Math.ceil(assetIcon.size * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(assetIcon.size * Screen.devicePixelRatio)
    }
    Loader {
        anchors.centerIn: parent
        active: assetIcon.failed && assetIcon.fallback !== null
        sourceComponent: assetIcon.fallback
    }
}

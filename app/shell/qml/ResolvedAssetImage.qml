import QtQuick
import Plenvik.Shell

// The asset image of a template, fitted inside, drawn in the tint when one is given; the
// fallback (or nothing) when the template resolves to no asset.
Item {
    id: resolved
    objectName: "resolvedAssetImage"
    property string assetTemplate: ""
    property var tint: undefined
    property Component fallback: null
    readonly property string source: resolved.tint === undefined ? Assets.resolve(resolved.assetTemplate)
                                                                  : Assets.tinted(resolved.assetTemplate, resolved.tint)

    implicitWidth: resolved.source.length > 0 ? image.implicitWidth : fallbackLoader.implicitWidth
    implicitHeight: resolved.source.length > 0 ? image.implicitHeight : fallbackLoader.implicitHeight

    Image {
        id: image
        objectName: resolved.tint === undefined ? "resolvedAssetPicture" : "resolvedAssetTinted"
        anchors.fill: parent
        visible: resolved.source.length > 0
        source: resolved.source
        fillMode: Image.PreserveAspectFit
    }
    Loader {
        id: fallbackLoader
        active: resolved.source.length === 0 && resolved.fallback !== null
        sourceComponent: resolved.fallback
    }
}

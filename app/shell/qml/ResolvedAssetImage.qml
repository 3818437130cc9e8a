import QtQuick
import Qt5Compat.GraphicalEffects
import Plenvik.Shell

// The asset image of a template, fitted inside, tinted when a tint is given; the fallback (or
// nothing) when the template resolves to no asset.
Item {
    id: resolved
    property string assetTemplate: ""
    property var tint: undefined
    property Component fallback: null
    readonly property string source: Assets.resolve(resolved.assetTemplate)

    implicitWidth: resolved.source.length > 0 ? image.implicitWidth : fallbackLoader.implicitWidth
    implicitHeight: resolved.source.length > 0 ? image.implicitHeight : fallbackLoader.implicitHeight

    Image {
        id: image
        objectName: "resolvedAssetImage"
        anchors.fill: parent
        visible: resolved.source.length > 0 && resolved.tint === undefined
        source: resolved.source
        fillMode: Image.PreserveAspectFit
    }
    ColorOverlay {
        anchors.fill: image
        source: image
        visible: resolved.source.length > 0 && resolved.tint !== undefined
        color: resolved.tint === undefined ? "transparent" : resolved.tint
    }
    Loader {
        id: fallbackLoader
        active: resolved.source.length === 0 && resolved.fallback !== null
        sourceComponent: resolved.fallback
    }
}

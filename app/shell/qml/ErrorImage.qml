import QtQuick
import Plenvik.Shell

// The picture on top of error dialogs: the theme's error image tinted red where the theme has
// one and it exists, else the error badge.
Item {
    id: errorImage
    objectName: "errorImage"
    implicitWidth: loader.implicitWidth
    implicitHeight: loader.implicitHeight
    width: implicitWidth
    height: implicitHeight

    Component {
        id: badge
        ErrorBadgeIcon {}
    }
    // qmllint disable unqualified
    Component {
        id: themed
        ResolvedAssetImage {
            assetTemplate: Theme.errorImageAsset
            tint: "#F44336"
            fallback: badge
        }
    }
    // qmllint enable unqualified
    Loader {
        id: loader
        sourceComponent: Theme.errorImageAsset.length > 0 ? themed : badge
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Content

// A site's logo in a box of its own size: a web address through the image cache (a progress
// indicator while it loads, nothing when it fails), base64 data as it is, an empty box without
// a logo.
Item {
    id: box
    property string logo: ""
    property bool progress: true

    Image {
        id: picture
        objectName: "siteLogoImage"
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        visible: status === Image.Ready
        source: box.logo.length === 0 ? ""
                : box.logo.startsWith("http") ? NetworkImages.source(box.logo)
                : Assets.dataImage(box.logo.substring(box.logo.lastIndexOf(",") + 1))
    }
    BusyIndicator {
        anchors.centerIn: parent
        width: Math.min(24, box.height)
        height: width
        visible: box.progress && picture.status === Image.Loading
        running: visible && RootStatus.animationsEnabled
    }
}

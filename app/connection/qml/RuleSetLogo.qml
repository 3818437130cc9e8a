import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The 32 x 32 leading image of a rule-set row: a spinner while its logo loads, the base64
// image when it draws, else the globe.
Item {
    id: logo
    property string logoData: ""
    property bool loading: false
    readonly property bool drawn: image.status === Image.Ready

    width: 32
    height: 32

    BusyIndicator {
        objectName: "ruleSetLogoSpinner"
        anchors.centerIn: parent
        width: 20
        height: 20
        visible: logo.loading
        running: logo.loading
    }
    Image {
        id: image
        objectName: "ruleSetLogoImage"
        anchors.fill: parent
        visible: !logo.loading && status === Image.Ready
        source: !logo.loading && logo.logoData.length > 0 ? Assets.dataImage(logo.logoData) : ""
        sourceSize.width: 64
        sourceSize.height: 64
        fillMode: Image.PreserveAspectFit
        asynchronous: false
        cache: false
    }
    MaterialIcon {
        objectName: "ruleSetLogoGlobe"
        anchors.centerIn: parent
        visible: !logo.loading && image.status !== Image.Ready
        named: 0xE80B
        size: 32
        color: Theme.quorvane ? "#AAB4C0" : "#757575"
    }
}

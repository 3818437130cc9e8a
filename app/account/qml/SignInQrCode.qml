import QtQuick
import QtQuick.Controls
import Plenvik.Shell

// A sign-in QR code in its white rounded card: a progress area while the code is requested,
// the code (200 × 200; an empty area without one), and once it can no longer be used a white
// veil with the refresh icon, which takes the focus and refreshes when pressed or activated.
Item {
    id: code
    property bool loading: false
    property bool expired: false
    property string source: ""
    signal refreshRequested()

    width: 240
    height: code.loading ? 240 : 232

    BusyIndicator {
        objectName: "qrLoadingIndicator"
        visible: code.loading
        running: visible
        anchors.centerIn: parent
    }

    Rectangle {
        visible: !code.loading
        anchors.centerIn: parent
        width: 224
        height: 224
        radius: 12
        color: "white"
        border.color: "#E0E0E0"
        Image {
            objectName: "qrCodeImage"
            anchors.centerIn: parent
            width: 200
            height: 200
            source: code.source
            smooth: false
            cache: false
            Accessible.name: "qr code"
        }
        FocusScope {
            id: veil
            objectName: "qrRefreshPanel"
            visible: code.expired
            anchors.fill: parent
            activeFocusOnTab: true
            Keys.onReturnPressed: code.refreshRequested()
            Keys.onEnterPressed: code.refreshRequested()
            Keys.onSpacePressed: code.refreshRequested()
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: Qt.rgba(1, 1, 1, 0.85)
                border.width: veil.activeFocus ? 1.7 : 0
                border.color: Theme.mainColour
            }
            Text {
                anchors.centerIn: parent
                // Material Icons "refresh".
                text: String.fromCharCode(0xE5D5)
                font.family: Icons.family
                font.pixelSize: 56
                color: "#9E9E9E"
            }
            TapHandler { onTapped: code.refreshRequested() }
        }
    }
}

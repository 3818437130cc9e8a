import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The start-up screen: the logo, the progress bar with its percentage, the status text and the
// loading image, spread over the height; the plain background picture only under the Quorvane
// theme.
Rectangle {
    id: splash
    objectName: "splashScreen"
    color: Theme.backgroundColour

    SplashScreenState {
        id: state
    }

    Image {
        objectName: "splashBackground"
        anchors.fill: parent
        visible: Theme.quorvane
        source: Theme.quorvane ? Assets.resolve("assets/images/themes/quorvane/background_plain.jpg") : ""
        fillMode: Image.PreserveAspectCrop
    }

    Column {
        anchors.centerIn: parent
        width: parent.width - 80
        spacing: (splash.height - 360) / 4

        Image {
            objectName: "splashLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160
            height: 120
            visible: state.logoPath.length > 0
            source: state.logoPath
            fillMode: Image.PreserveAspectFit
        }
        Item {
            width: parent.width
            height: 24
            ProgressBar {
                objectName: "splashProgress"
                anchors.fill: parent
                from: 0
                to: 1
                value: state.progressFraction
            }
            Text {
                objectName: "splashPercent"
                anchors.centerIn: parent
                text: state.percentText
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
        Text {
            objectName: "splashStatus"
            width: parent.width
            visible: state.statusText.length > 0
            text: state.statusText
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        ResolvedAssetImage {
            objectName: "splashLoading"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 96
            height: 96
            assetTemplate: state.loadingTemplate
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Shell.Screens

// The start-up screen until the first-screen subsystem provides its own.
Rectangle {
    id: splash
    objectName: "splashScreen"
    color: Theme.backgroundColour

    SplashStandInState {}

    Image {
        anchors.centerIn: parent
        width: 96
        height: 96
        fillMode: Image.PreserveAspectFit
        source: Assets.cached("assets/images/alias/{{source}}/icon.png")
    }
}

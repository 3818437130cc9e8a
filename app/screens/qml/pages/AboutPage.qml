import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// About: the logo, the version, what the application is for and the manual update check; then,
// for administrators and testers, the DNS latency test and the local port check, and for
// administrators the diagnostics panel (views of the diagnostics folder, by name).
PageScaffold {
    id: page
    objectName: "aboutPage"

    // The logo's asset path, resolved by the route.
    property string logo: ""
    readonly property int revision: ShellPages.revision + (UserModel.signedIn ? 1 : 0)
    readonly property bool tester: page.revision >= 0 && ShellPages.isTester()
    readonly property bool admin: page.revision >= 0 && ShellPages.isAdmin()

    Flickable {
        id: list
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 20
            y: 20
            width: list.width - 40

            ResolvedAssetImage {
                objectName: "aboutLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                height: 150
                width: column.width
                visible: page.logo.length > 0
                assetTemplate: page.logo
            }
            Item { width: 1; height: 30 }
            Text {
                objectName: "aboutVersion"
                width: column.width
                horizontalAlignment: Text.AlignHCenter
                text: page.revision >= 0 && LocaleModel.language ? ShellPages.versionText() : ""
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
                color: Theme.pageTextColour
            }
            Item { width: 1; height: 40 }
            Text {
                objectName: "aboutIntent"
                width: column.width
                horizontalAlignment: Text.AlignHCenter
                text: LocaleModel.language ? LocaleModel.text("app_intent") : ""
                font.family: Theme.fontFamily
                font.pixelSize: 16
                color: Theme.pageTextColour
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 30 }
            AppButton {
                id: updateButton
                objectName: "aboutUpdateCheck"
                visible: page.revision >= 0 && ShellPages.showUpdateButton()
                anchors.horizontalCenter: parent.horizontalCenter
                // An outlined button as wide as its label. The window has the phone layout at a
                // fixed 420 px, where the large-screen width (400) would make it a bar across
                // the page.
                width: Math.min(updateButton.implicitWidth, column.width)
                leftPadding: 24
                rightPadding: 24
                topPadding: 12
                bottomPadding: 12
                styleName: "outlined"
                fontSize: 20
                bold: true
                text: LocaleModel.language ? LocaleModel.text("update_check") : ""
                onClicked: ShellPages.checkUpdateNow()
            }
            Item { width: 1; height: 30; visible: page.tester }
            Loader {
                objectName: "aboutDnsTest"
                width: column.width
                active: page.tester
                source: AppRouter.viewSource("DnsLatencyTest")
            }
            Item { width: 1; height: 20; visible: page.tester }
            Loader {
                objectName: "aboutPortCheck"
                width: column.width
                active: page.tester
                source: AppRouter.viewSource("PortCheckEntry")
            }
            Item { width: 1; height: 20; visible: page.admin }
            Loader {
                objectName: "aboutBrainPage"
                width: column.width
                active: page.admin
                source: AppRouter.viewSource("BrainPage")
            }
        }
    }
}

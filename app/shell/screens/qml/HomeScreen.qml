import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Shell.Screens

// The page of the route "home": the connect control, the status text under it, the location
// selector and the status cards. The logic is HomeScreenState's.
PageScaffold {
    id: home
    objectName: "homeScreen"
    showBack: false

    readonly property HomeScreenState homeState: HomeScreenState {}
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    // Places that other parts of the application fill (status cards, location selector).
    readonly property string regionSelectorSource: AppRouter.viewSource("RegionSelector")
    readonly property string planTimeTileSource: AppRouter.viewSource("PlanTimeTile")

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 20
            y: 10
            width: scroll.width - 40
            spacing: 18

            HomeHeader { width: column.width }

            Row {
                objectName: "homeStatusRow"
                width: column.width
                spacing: 10
                Loader {
                    objectName: "planTimeTileSlot"
                    width: (column.width - 20) / 3
                    active: home.planTimeTileSource.length > 0
                    source: home.planTimeTileSource
                }
            }

            Row {
                objectName: "internetUnverifiedBadge"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: home.homeState.internetUnverified
                spacing: 6
                MaterialIcon { named: 0xE5B5; size: 16; color: "#FBC02D" }
                Text {
                    text: LocaleModel.language ? LocaleModel.text("internet_unverified") : ""
                    color: "#FBC02D"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                }
            }

            Item {
                width: column.width
                height: 240

                Rectangle {
                    id: connectButton
                    objectName: "connectButton"
                    anchors.centerIn: parent
                    width: 200
                    height: 200
                    radius: width / 2
                    color: home.homeState.connected ? Theme.mainColour : Theme.defaultButtonColour
                    border.width: connectButton.activeFocus ? 4 : 2
                    border.color: Theme.mainColour
                    focus: true
                    activeFocusOnTab: true
                    Component.onCompleted: connectButton.forceActiveFocus()

                    Image {
                        id: connectionPicture
                        anchors.centerIn: parent
                        width: 120
                        height: 120
                        fillMode: Image.PreserveAspectFit
                        source: home.homeState.connectionImage
                        visible: connectionPicture.status === Image.Ready
                    }
                    MaterialIcon {
                        anchors.centerIn: parent
                        visible: connectionPicture.status !== Image.Ready
                        named: 0xE4E3
                        size: 80
                        color: home.homeState.connected ? "white" : (home.homeState.globalMode ? Theme.vipColour : Theme.mainColour)
                    }
                    MouseArea {
                        objectName: "connectButtonArea"
                        anchors.fill: parent
                        onClicked: home.homeState.onConnectPressed()
                    }
                    Keys.onPressed: function(event) {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Select) {
                            home.homeState.onConnectPressed()
                            event.accepted = true
                        }
                    }
                }
            }

            Text {
                objectName: "homeStatusText"
                width: column.width
                text: home.homeState.statusText
                color: home.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Loader {
                objectName: "regionSelectorSlot"
                width: column.width
                active: home.regionSelectorSource.length > 0
                source: home.regionSelectorSource
            }
        }
    }
}

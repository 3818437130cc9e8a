import QtQuick
import Plenvik.Shell
import Plenvik.Connection

// The home screen's location selector: the chosen region (flag, name, type) or a hint; a press
// opens the nodes page on the tab of the chosen type. Administrators see facts of the chosen
// node under it.
Column {
    id: view
    objectName: "regionSelectorView"
    spacing: 4

    readonly property RegionSelectorState selectorState: RegionSelectorState {}

    AppButton {
        id: selector
        objectName: "regionSelector"
        width: view.width

        readonly property RegionSelectorState selectorState: view.selectorState

        styleName: "outlined"
        implicitHeight: 60
        onClicked: selector.selectorState.open()

        contentItem: Item {
            implicitHeight: 44
            Image {
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 30
                height: 30
                visible: selector.selectorState.hasSelection
                fillMode: Image.PreserveAspectFit
                source: selector.selectorState.flag
            }
            BusyIndicatorDot {
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                visible: !selector.selectorState.hasSelection
                busy: selector.selectorState.busy
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 90
                Text {
                    objectName: "regionSelectorName"
                    width: parent.width
                    text: selector.selectorState.hasSelection ? selector.selectorState.regionName : selector.selectorState.hint
                    color: selector.look.foreground
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    maximumLineCount: 4
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "regionSelectorType"
                    width: parent.width
                    visible: selector.selectorState.hasSelection
                    text: selector.selectorState.typeLabel
                    color: selector.look.foreground
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                }
            }
            MaterialIcon {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: selector.selectorState.hasSelection
                named: 0xE09F
                mirrored: true
                size: 20
                color: selector.look.foreground
            }
        }
    }

    Flow {
        objectName: "regionSelectorAdminFacts"
        visible: view.selectorState.adminFacts.length > 0
        width: view.width
        spacing: 8
        // qmllint disable unqualified
        Repeater {
            model: view.selectorState.adminFacts
            delegate: Text {
                required property string modelData
                text: modelData
                color: view.selectorState.chosenNodeDisabled ? "#F44336" : Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        // qmllint enable unqualified
    }
}

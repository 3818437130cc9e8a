import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Shell.Screens

// The regions of one node type grouped by country; a tap on a region runs the region test.
Flickable {
    id: list
    objectName: "regionList_" + list.nodeType

    property string nodeType: "free"
    readonly property RegionListModel model: RegionListModel { nodeType: list.nodeType }

    contentHeight: column.implicitHeight + 20
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        x: 16
        y: 10
        width: list.width - 32
        spacing: 8

        Repeater {
            model: list.model.rows
            // qmllint disable unqualified
            delegate: Column {
                id: entry
                required property var modelData
                width: column.width
                spacing: 4

                Rectangle {
                    objectName: entry.modelData.kind === "region" ? "region_" + entry.modelData.region
                                                                : "country_" + entry.modelData.code
                    width: entry.width
                    height: 52
                    radius: 10
                    color: entry.modelData.selected ? Qt.lighter(Theme.mainColour, 1.6) : Theme.cardColour
                    Image {
                        id: flagImage
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 32
                        height: 32
                        fillMode: Image.PreserveAspectFit
                        source: entry.modelData.flag
                    }
                    Text {
                        anchors.left: flagImage.right
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.modelData.name
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: entry.modelData.selected
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: entry.modelData.kind === "region"
                        onClicked: list.model.choose(entry.modelData.region)
                    }
                }
                Repeater {
                    model: entry.modelData.kind === "group" ? entry.modelData.regions : []
                    delegate: Rectangle {
                        id: sub
                        required property var modelData
                        objectName: "region_" + sub.modelData.region
                        x: 30
                        width: entry.width - 30
                        height: 44
                        radius: 8
                        color: sub.modelData.selected ? Qt.lighter(Theme.mainColour, 1.6) : Theme.cardColour
                        Text {
                            x: 14
                            anchors.verticalCenter: parent.verticalCenter
                            text: sub.modelData.name
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: sub.modelData.selected
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: list.model.choose(sub.modelData.region)
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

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

        // The administrators' section: every node of every region of the type.
        Rectangle {
            objectName: "regionListAdminDivider"
            visible: list.model.admin
            width: column.width
            height: visible ? 1 : 0
            color: "#9E9E9E"
        }
        Repeater {
            model: list.model.adminRows
            // qmllint disable unqualified
            delegate: Column {
                id: adminGroup
                required property var modelData
                property bool expanded: modelData.expanded
                width: column.width
                spacing: 4

                GroupHeader {
                    objectName: "adminCountry_" + adminGroup.modelData.code
                    width: adminGroup.width
                    entry: adminGroup.modelData
                    expanded: adminGroup.expanded
                    onToggled: adminGroup.expanded = !adminGroup.expanded
                }
                Repeater {
                    model: adminGroup.expanded ? adminGroup.modelData.children : []
                    delegate: Column {
                        id: child
                        required property var modelData
                        property bool expanded: modelData.kind === "group" && modelData.expanded
                        x: 20
                        width: adminGroup.width - 20
                        spacing: 4

                        GroupHeader {
                            visible: child.modelData.kind === "group"
                            objectName: "adminRegion_" + (child.modelData.region || "")
                            width: child.width
                            entry: child.modelData
                            expanded: child.expanded
                            onToggled: child.expanded = !child.expanded
                        }
                        NodeRow {
                            visible: child.modelData.kind === "node"
                            width: child.width
                            entry: child.modelData
                        }
                        Repeater {
                            model: child.modelData.kind === "group" && child.expanded ? child.modelData.children : []
                            delegate: NodeRow {
                                required property var modelData
                                x: 20
                                width: child.width - 20
                                entry: modelData
                            }
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    component GroupHeader: Rectangle {
        id: header
        property var entry: ({})
        property bool expanded: false
        signal toggled()
        height: 44
        radius: 8
        color: Theme.cardColour
        Image {
            id: headerFlag
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 28
            height: 28
            fillMode: Image.PreserveAspectFit
            source: header.entry.flag !== undefined ? header.entry.flag : ""
        }
        Text {
            anchors.left: headerFlag.right
            anchors.leftMargin: 10
            anchors.right: arrow.left
            anchors.verticalCenter: parent.verticalCenter
            text: header.entry.name !== undefined ? header.entry.name : ""
            elide: Text.ElideRight
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
        Text {
            id: arrow
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: header.expanded ? "\u25B4" : "\u25BE"
            color: "black"
            font.pixelSize: 14
        }
        MouseArea {
            anchors.fill: parent
            onClicked: header.toggled()
        }
    }

    // qmllint disable unqualified
    component NodeRow: Rectangle {
        id: row
        property var entry: ({})
        objectName: "adminNode_" + (row.entry.region || "") + "_" + (row.entry.index !== undefined ? row.entry.index : "")
        height: rowColumn.implicitHeight + 16
        radius: 8
        color: row.entry.selected === true ? Qt.lighter(Theme.mainColour, 1.6) : Theme.cardColour
        Column {
            id: rowColumn
            x: 12
            y: 8
            width: row.width - 24
            Text {
                objectName: "adminNodeTitle"
                width: rowColumn.width
                text: row.entry.title !== undefined ? row.entry.title : ""
                elide: Text.ElideRight
                color: row.entry.disabled === true ? (row.entry.selected === true ? "#FFC107" : "#F44336") : "black"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: row.entry.selected === true
            }
            Repeater {
                model: row.entry.lines !== undefined ? row.entry.lines : []
                delegate: Text {
                    required property var modelData
                    required property int index
                    width: rowColumn.width
                    text: modelData
                    elide: Text.ElideRight
                    color: index === 0 && row.entry.disabled === true ? "#F44336" : "#757575"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: list.model.chooseNode(row.entry.region, row.entry.index)
        }
    }
    // qmllint enable unqualified
}

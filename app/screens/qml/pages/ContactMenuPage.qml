import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The contact page: one round (Quorvane) or rounded tile per configured contact entry.
PageScaffold {
    id: page
    Component.onCompleted: ShellPages.startTour("contact")
    objectName: "contactMenuPage"
    titleText: LocaleModel.language ? LocaleModel.text("contact_title") : ""

    readonly property real tileWidth: ShellPages.revision >= 0 ? ShellPages.remoteNumber("contact_menu_width", 120) : 120
    readonly property real lineSpacing: ShellPages.remoteNumber("contact_menu_vertical_padding", 30)
    readonly property var items: ShellPages.revision >= 0 ? ShellPages.contactItems() : []

    EdgeHintScrollView {
        id: list
        anchors.fill: parent
        contentHeight: flow.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        // The tiles in lines, each line's tiles spread evenly across the width (equal space
        // before, between and after them), the last line on the columns of the lines above,
        // p between the lines (in each tile's height), lines aligned to the top.
        Grid {
            id: flow
            objectName: "contactTiles"
            readonly property real availableWidth: list.width - 40
            readonly property real cellWidth: page.tileWidth + 30
            readonly property int lineLength: Math.max(1, Math.floor(flow.availableWidth / flow.cellWidth))
            readonly property real gap: Math.max(0, (flow.availableWidth - flow.lineLength * flow.cellWidth)
                                                    / (flow.lineLength + 1))
            x: 20
            y: 20
            width: flow.availableWidth
            columns: flow.lineLength
            columnSpacing: flow.gap
            rowSpacing: 0
            leftPadding: flow.gap
            rightPadding: flow.gap
            verticalItemAlignment: Grid.AlignTop
            // qmllint disable unqualified
            Repeater {
                model: page.items
                delegate: Item {
                    id: tile
                    required property var modelData
                    objectName: tile.modelData.key
                    width: flow.cellWidth
                    height: tileColumn.implicitHeight + 30 + page.lineSpacing
                    readonly property color itemColour: tile.modelData.color !== undefined ? tile.modelData.color : Theme.mainColour

                    Column {
                        id: tileColumn
                        x: 15
                        y: 15
                        width: page.tileWidth
                        spacing: 5
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 75
                            height: 75
                            radius: Theme.quorvane ? 50 : 12
                            color: Theme.quorvane ? "white" : "transparent"
                            border.width: 5
                            border.color: tile.itemColour
                            Text {
                                anchors.centerIn: parent
                                text: tile.modelData.icon && tile.modelData.icon.glyph ? tile.modelData.icon.glyph : ""
                                font.family: Icons.family
                                font.pixelSize: 40
                                color: tile.itemColour
                            }
                            MouseArea {
                                anchors.fill: parent
                                enabled: tile.modelData.tappable
                                onClicked: AppRouter.navigate(tile.modelData.route, page, {})
                            }
                        }
                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: tile.modelData.label
                            font.family: Theme.fontFamily
                            font.bold: true
                            font.pixelSize: tile.modelData.font_size !== undefined ? tile.modelData.font_size : 16
                            color: Theme.pageTextColour
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}

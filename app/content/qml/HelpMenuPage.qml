import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The help menu (route "helpMenu"): the configured help groups, one card each, 10 pixels apart.
PageScaffold {
    id: page
    objectName: "helpMenuPage"
    titleText: LocaleModel.language ? LocaleModel.text("help_title") : ""

    readonly property HelpMenuPageState pageState: HelpMenuPageState { id: help }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 16
            y: 20
            width: scroll.width - 32
            // qmllint disable unqualified
            Repeater {
                model: help.groups
                delegate: Column {
                    id: group
                    required property var modelData
                    required property int index
                    width: column.width
                    Item { width: 1; height: group.modelData.gap; visible: group.modelData.gap > 0 }
                    MenuGroup {
                        objectName: "helpGroup" + group.index
                        width: group.width
                        Repeater {
                            model: group.modelData.items
                            delegate: MenuItemTile {
                                id: tile
                                required property var modelData
                                objectName: "helpItem_" + tile.modelData.route
                                width: group.width
                                title: tile.modelData.title
                                icon: tile.modelData.icon
                                trailingIcon: tile.modelData.trailingIcon
                                colour: tile.modelData.colour
                                fontSize: tile.modelData.fontSize
                                scale: help.fontScale
                                enabled: tile.modelData.enabled
                                onTapped: help.open(tile.modelData.route)
                            }
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The bottom navigation bar of the Tivara family: the configured entries, the one the location
// belongs to selected (the last match stays selected on pages outside the bar).
Item {
    id: bar
    objectName: "bottomNavBar"

    property int selectedIndex: 2
    readonly property var entries: ShellPages.revision >= 0 ? ShellPages.navigationItems() : []
    readonly property int matched: ShellPages.navigationIndex(AppRouter.location, bar.entries)
    readonly property int shownIndex: Math.max(0, Math.min(bar.selectedIndex, bar.entries.length - 1))

    onMatchedChanged: if (bar.matched !== -1) bar.selectedIndex = bar.matched
    Component.onCompleted: if (bar.matched !== -1) bar.selectedIndex = bar.matched

    visible: entries.length >= 2
    width: parent ? parent.width : 420
    height: visible ? 60 : 0

    Rectangle {
        anchors.fill: parent
        color: "white"
        Rectangle {
            width: parent.width
            height: 1
            color: "#42000000"
        }
    }

    Row {
        anchors.fill: parent
        // qmllint disable unqualified
        Repeater {
            model: bar.entries
            delegate: Item {
                id: entry
                required property var modelData
                required property int index
                readonly property bool selected: entry.index === bar.shownIndex
                readonly property color colour: entry.selected ? Theme.mainColour : "#757575"
                objectName: "nav_" + entry.modelData.route
                width: bar.width / Math.max(1, bar.entries.length)
                height: bar.height

                Column {
                    anchors.centerIn: parent
                    spacing: 2
                    Item {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 25
                        height: 25
                        Loader {
                            anchors.fill: parent
                            active: entry.modelData.item.asset !== undefined
                            sourceComponent: ResolvedAssetImage {
                                                                assetTemplate: entry.modelData.item.asset
                                                            }
                        }
                        Text {
                            anchors.centerIn: parent
                            visible: entry.modelData.item.asset === undefined
                            text: entry.modelData.item.icon && entry.modelData.item.icon.glyph ? entry.modelData.item.icon.glyph : ""
                            font.family: Icons.family
                            font.pixelSize: 24
                            color: entry.colour
                        }
                    }
                    Text {
                        objectName: "navLabel"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: entry.modelData.item.label
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        color: entry.colour
                    }
                }
                MouseArea {
                    anchors.fill: parent
                                        onClicked: AppRouter.navigate(entry.modelData.route, bar, { "go": true })
                                    }
            }
        }
        // qmllint enable unqualified
    }
}

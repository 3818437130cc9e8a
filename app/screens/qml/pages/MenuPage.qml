import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The main menu: the configured regions of entries, and the sign-in or sign-out action at the
// bottom.
PageScaffold {
    id: page
    objectName: "menuPage"

    readonly property real menuScale: ShellPages.revision >= 0 ? ShellPages.remoteNumber("menu_font_scale", 1) : 1
    readonly property real verticalPadding: ShellPages.remoteNumber("menu_vertical_padding", 6)
    readonly property var rows: ShellPages.revision >= 0 ? ShellPages.menuRows() : []
    readonly property string action: ShellPages.revision >= 0 && UserModel.signedIn !== undefined ? ShellPages.actionRoute() : "login"

    titleWidget: Component {
        ResolvedAssetImage {
            height: 30
            width: 120
            assetTemplate: "assets/images/alias/{{source}}/brand{{lang}}.png"
        }
    }
    background: Theme.quorvane ? ({ "colour": "#0E1A2B" }) : undefined

    Item {
        anchors.fill: parent
        anchors.topMargin: 10
        anchors.bottomMargin: 10

        EdgeHintScrollView {
            id: list
            anchors.top: parent.top
            anchors.bottom: footer.top
            width: parent.width
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: column
                width: list.width
                // qmllint disable unqualified
                Repeater {
                    model: page.rows
                    delegate: Item {
                        id: row
                        required property var modelData
                        objectName: row.modelData.divider ? "menuDivider" : row.modelData.key
                        width: column.width
                        height: row.modelData.divider ? row.modelData.height : Math.max(page.verticalPadding * 2 + entry.implicitHeight, 40)

                        Row {
                            id: entry
                            visible: !row.modelData.divider
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 16
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.icon && row.modelData.icon.glyph ? row.modelData.icon.glyph : ""
                                font.family: Icons.family
                                font.pixelSize: 24 * page.menuScale
                                color: row.modelData.color !== undefined ? row.modelData.color : Theme.mainColour
                            }
                            Text {
                                objectName: "menuLabel"
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.label !== undefined ? row.modelData.label : ""
                                font.family: Theme.fontFamily
                                font.pixelSize: row.modelData.font_size !== undefined ? row.modelData.font_size : 20 * page.menuScale
                                color: row.modelData.color !== undefined ? row.modelData.color : Theme.mainColour
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: !row.modelData.divider && row.modelData.tappable
                                                        onClicked: AppRouter.navigate(row.modelData.route, page, { "go": true })
                                                    }
                    }
                }
                // qmllint enable unqualified
            }
        }

        Item {
            id: footer
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1 + Math.max(page.verticalPadding * 2 + 30, 40)

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.quorvane ? "white" : "black"
            }
            Item {
                objectName: "route_action"
                y: 1
                width: parent.width
                height: parent.height - 1
                Row {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 16
                    MaterialIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        named: page.action === "logout" ? 0xEAAC : 0xEAAB
                        size: 24 * page.menuScale
                        color: Theme.mainColour
                    }
                    Text {
                        objectName: "routeActionLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: LocaleModel.language ? LocaleModel.text(AppMenus.titleKeyOf(page.action)) : ""
                        font.family: Theme.fontFamily
                        font.pixelSize: 20 * page.menuScale
                        color: Theme.mainColour
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: AppRouter.navigate(page.action, page, { "replace": true })
                }
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The account menu: the user's badge and greeting, then the configured groups of tiles.
PageScaffold {
    id: page
    objectName: "accountMenuPage"
    titleText: LocaleModel.language ? LocaleModel.text("menu_account") : ""

    readonly property real menuScale: ShellPages.revision >= 0 ? ShellPages.remoteNumber("menu_font_scale", 1) : 1
    readonly property var rows: ShellPages.revision >= 0 && UserModel.userType !== undefined ? ShellPages.accountRows() : []
    readonly property string kind: ShellPages.revision >= 0 && UserModel.userType !== undefined ? ShellPages.accountUserKind() : "free"

    Component.onCompleted: ShellPages.refreshAccountDevicesIfDue()

    Flickable {
        id: list
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 16
            y: 16
            width: list.width - 32

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 5
                ResolvedAssetImage {
                    objectName: "accountBadge"
                    width: 50
                    height: 21
                    assetTemplate: page.kind === "vip" ? "assets/images/themes/{{theme}}/vip_badge.png"
                                   : page.kind === "regular" ? "assets/images/themes/{{theme}}/regular_badge.png"
                                   : "assets/images/themes/{{theme}}/free_badge.png"
                }
                Text {
                    objectName: "accountGreeting"
                    text: ShellPages.revision >= 0 && UserModel.displayName !== undefined ? ShellPages.accountGreeting() : ""
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.pageTextColour
                }
            }
            Item { width: 1; height: 30 }
            // qmllint disable unqualified
            Repeater {
                model: page.rows
                delegate: Item {
                    id: row
                    required property var modelData
                    width: column.width
                    height: row.modelData.gap !== undefined ? row.modelData.gap : group.implicitHeight
                    MenuGroup {
                        id: group
                        visible: row.modelData.tiles !== undefined
                        width: row.width
                        Repeater {
                            model: row.modelData.tiles !== undefined ? row.modelData.tiles : []
                            delegate: MenuItemTile {
                                required property var modelData
                                objectName: modelData.key
                                width: group.width
                                title: modelData.title
                                trailingText: modelData.trailingText
                                colour: modelData.color
                                fontSize: modelData.font_size
                                icon: modelData.icon
                                trailingIcon: modelData.trailing_icon
                                scale: page.menuScale
                                enabled: modelData.enabled
                                                                onTapped: if (modelData.route !== undefined) AppRouter.navigate(modelData.route, page, { "go": true })
                                                            }
                        }
                    }
                }
            }
            // qmllint enable unqualified
            Item { width: 1; height: 30 }
        }
    }
}

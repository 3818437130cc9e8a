import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The settings: routing mode, language and (unless hidden) country, each leading to its page.
PageScaffold {
    id: page
    Component.onCompleted: ShellPages.startTour("setting")
    objectName: "settingsPage"
    titleText: LocaleModel.language ? LocaleModel.text("setting_title") : ""

    SettingsPageState { id: state }

    readonly property var rows: state.revision >= 0 && ShellPages.revision >= 0 ? ShellPages.settingsRows() : []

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
            spacing: 12
            // qmllint disable unqualified
            Repeater {
                model: page.rows
                delegate: MenuGroup {
                    id: card
                    required property var modelData
                    objectName: card.modelData.key
                    width: column.width
                    Item {
                        width: card.width
                        height: 64
                        Column {
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            Text {
                                objectName: "settingLabel"
                                text: card.modelData.label
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                                color: Theme.pageTextColour
                            }
                            Text {
                                objectName: "settingValue"
                                text: card.modelData.value
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                                color: card.modelData.valueColor !== undefined ? card.modelData.valueColor
                                                                                : Qt.rgba(Theme.pageTextColour.r, Theme.pageTextColour.g, Theme.pageTextColour.b, 179 / 255)
                            }
                        }
                        MaterialIcon {
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xE15F
                            mirrored: true
                            color: Theme.quorvane ? "white" : "black"
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: ShellPages.openFromRoot(card.modelData.route)
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}

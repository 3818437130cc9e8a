import QtQuick
import QtQuick.Controls
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The user-name recovery page (route "recoverUsername"): the names the server links to this
// device as a choice list and the button back to the sign-in, or the empty message; then the
// further help. Names are shown as plain text. The logic is RecoverUsernamePageState's.
PageScaffold {
    id: page
    objectName: "recoverUsernamePage"
    property var setRecoveredCred: undefined
    titleText: page.t("recover_username_title")
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property RecoverUsernamePageState state: RecoverUsernamePageState {
        id: pageState
        setRecoveredCred: page.setRecoveredCred
    }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: content.height + 40
        clip: true

        Column {
            id: content
            x: 24
            y: 16
            width: page.width - 48
            spacing: 12

            Text {
                width: content.width
                wrapMode: Text.Wrap
                text: page.t("recovered_username_section_title")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                visible: pageState.optionsMessage.length > 0
                width: content.width
                wrapMode: Text.Wrap
                text: pageState.optionsMessage
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 10
            }
            BusyIndicator {
                objectName: "recoverLoading"
                visible: pageState.loading
                running: visible
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Column {
                objectName: "recoveredNames"
                visible: !pageState.loading && pageState.names.length > 0
                width: content.width
                spacing: 4
                // The rows read the page's state by id.
                // qmllint disable unqualified
                Repeater {
                    model: pageState.names
                    delegate: Item {
                        id: row
                        required property string modelData
                        readonly property bool chosen: row.modelData === pageState.selected
                        objectName: "recoveredName"
                        width: content.width
                        height: 44
                        Rectangle {
                            id: radio
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 20
                            radius: 10
                            color: "transparent"
                            border.width: 2
                            border.color: row.chosen ? Theme.mainColour : "#9E9E9E"
                            Rectangle {
                                anchors.centerIn: parent
                                width: 10
                                height: 10
                                radius: 5
                                visible: row.chosen
                                color: Theme.mainColour
                            }
                        }
                        Text {
                            anchors.left: radio.right
                            anchors.leftMargin: 12
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            text: row.modelData
                            color: row.chosen ? Theme.mainColour : Theme.pageTextColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        TapHandler { onTapped: pageState.selected = row.modelData }
                    }
                }
                // qmllint enable unqualified
                Item { width: 1; height: 8 }
                ActionButton {
                    objectName: "recoverUsernameButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    fullWidth: content.width
                    text: pageState.buttonLabel
                    onActivated: pageState.finish()
                }
            }
            Text {
                objectName: "recoveredEmpty"
                visible: !pageState.loading && pageState.names.length === 0
                width: content.width
                wrapMode: Text.Wrap
                text: page.t("recovered_username_empty_msg")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            Item { width: 1; height: 12 }
            Text {
                width: content.width
                wrapMode: Text.Wrap
                text: page.t("more_help_section_title")
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                width: content.width
                wrapMode: Text.Wrap
                text: pageState.helpMessage
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
    }
}

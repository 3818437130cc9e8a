import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The account page (route "account"): the greeting, the edit button to the account-manage
// page, the badge of the user's type, the summary card, the user's plans (the view "MyPlans",
// when one is registered) and, with the remote flag on, the account deletion.
PageScaffold {
    id: page
    objectName: "accountPage"
    titleText: page.t("my_account_title")

    readonly property AccountPageState pageState: AccountPageState {}
    readonly property string myPlansSource: AppRouter.viewSource("MyPlans")

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            y: 20
            width: scroll.width

            Column {
                x: 20
                width: column.width - 40
                spacing: 10

                Text {
                    objectName: "accountGreeting"
                    width: parent.width
                    text: LocaleModel.language ? LocaleModel.text("user_greeting", { "username": page.pageState.userName }) : ""
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                AbstractButton {
                    id: editButton
                    objectName: "accountEditButton"
                    implicitWidth: editButton.contentItem.implicitWidth + 8
                    implicitHeight: 36
                    activeFocusOnTab: true
                    onClicked: page.pageState.editAccount()
                    Keys.onReturnPressed: page.pageState.editAccount()
                    Keys.onEnterPressed: page.pageState.editAccount()
                    background: Rectangle {
                        radius: 6
                        color: editButton.activeFocus ? Theme.focusColour
                               : (editButton.down ? Qt.rgba(0, 0, 0, 0.08) : "transparent")
                    }
                    contentItem: Row {
                        spacing: 8
                        leftPadding: 4
                        MaterialIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            named: 0xF085E
                            size: 20
                            color: Theme.linkColour
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.t("account_edit")
                            color: Theme.linkColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                    }
                }
                Row {
                    objectName: "accountBadgeRow"
                    spacing: 10
                    ResolvedAssetImage {
                        objectName: "accountTypeBadge"
                        width: 28
                        height: 28
                        anchors.verticalCenter: parent.verticalCenter
                        assetTemplate: "assets/images/themes/{{theme}}/" + page.pageState.badgeKind + "_badge.png"
                        // qmllint disable unqualified
                        fallback: Component { BadgeIcon { kind: page.pageState.badgeKind } }
                        // qmllint enable unqualified
                    }
                    Text {
                        objectName: "accountTypeText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.t(page.pageState.userType + "_user")
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                    }
                }
                Item { width: 1; height: 20 }
                AccountSummaryCard {
                    width: parent.width
                }
            }

            Item { width: 1; height: 40 }
            Loader {
                objectName: "myPlansSlot"
                width: column.width
                active: page.myPlansSource.length > 0
                source: page.myPlansSource
            }

            Item { width: 1; height: 20; visible: page.pageState.deletionOffered }
            AbstractButton {
                id: deleteButton
                objectName: "delete_account_button"
                visible: page.pageState.deletionOffered
                anchors.horizontalCenter: parent.horizontalCenter
                implicitWidth: deleteButton.contentItem.implicitWidth + 40
                implicitHeight: Math.max(50, deleteButton.contentItem.implicitHeight + 12)
                activeFocusOnTab: true
                onClicked: page.pageState.deleteAccount()
                Keys.onReturnPressed: page.pageState.deleteAccount()
                Keys.onEnterPressed: page.pageState.deleteAccount()
                background: Rectangle {
                    radius: Theme.tivaraFamily ? 8 : 0
                    color: deleteButton.activeFocus ? Theme.focusColour
                           : (deleteButton.down ? Qt.rgba(0.96, 0.26, 0.21, 0.12) : "transparent")
                }
                contentItem: Text {
                    text: page.t("delete_account")
                    color: "#F44336"
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}

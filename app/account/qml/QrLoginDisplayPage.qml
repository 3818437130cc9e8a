import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Account

// The QR display page (route "qrLoginDisplay"): this account's QR for a device that wants to
// sign in, with its refresh veil and link once it can no longer be used, and the success view
// after an approval. The logic is QrLoginDisplayPageState's.
PageScaffold {
    id: page
    objectName: "qrLoginDisplayPage"
    titleText: page.t("show_qr_code")
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    readonly property QrLoginDisplayPageState state: QrLoginDisplayPageState { id: pageState }

    Flickable {
        width: page.width
        height: page.height
        contentHeight: content.height + 40
        clip: true

        Column {
            id: content
            x: 20
            y: 20
            width: page.width - 40
            spacing: 16

            QrSuccessView {
                objectName: "qrDisplaySuccess"
                visible: pageState.approved
                width: content.width
                description: page.t("qr_login_success_desc")
                onCompleted: AppRouter.popFrom(page)
            }

            Rectangle {
                objectName: "qrDisplayCard"
                visible: !pageState.approved
                width: content.width
                height: card.height + 40
                radius: 12
                color: Theme.cardColour
                Column {
                    id: card
                    y: 20
                    width: parent.width
                    spacing: 14
                    SignInQrCode {
                        anchors.horizontalCenter: parent.horizontalCenter
                        loading: pageState.loading
                        expired: pageState.expired
                        source: pageState.qrImage
                        onRefreshRequested: pageState.refresh()
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: page.t("qr_show_from_account_steps")
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(280, parent.width)
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: page.t("qr_show_instruction")
                        color: "#555555"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    LinkText {
                        objectName: "qrDisplayRefresh"
                        visible: pageState.expired
                        anchors.horizontalCenter: parent.horizontalCenter
                        font.pixelSize: 13
                        text: page.t("qr_expired_refresh")
                        onActivated: pageState.refresh()
                    }
                }
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The whole content of the guest-mode offer: try as a guest, sign in, or sign up. Each choice
// closes the dialog with its result ("guest", "login", "code").
Column {
    id: offer
    objectName: "guestOfferContent"
    width: parent ? parent.width : 320
    spacing: 10
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    AppButton {
        objectName: "guestTrialButton"
        width: offer.width
        styleName: "primary"
        fontSize: 20
        bold: true
        text: offer.t("guest_trial")
        onClicked: AppRouter.closeDialog("guest")
    }
    Text {
        width: offer.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: offer.t("guest_trial_desc")
        font.family: Theme.fontFamily
        font.pixelSize: 14
        color: "black"
    }
    Item {
        width: offer.width
        height: orLabel.height + 10
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: "#BDBDBD"
        }
        Rectangle {
            anchors.centerIn: parent
            width: orLabel.width + 16
            height: orLabel.height
            color: "white"
        }
        Text {
            id: orLabel
            anchors.centerIn: parent
            text: offer.t("connect_or_label")
            font.family: Theme.fontFamily
            font.pixelSize: 16
            color: "black"
        }
    }
    AppButton {
        objectName: "guestOfferLoginButton"
        width: offer.width
        styleName: "primary"
        fontSize: 20
        bold: true
        text: offer.t("login_existing_account")
        onClicked: AppRouter.closeDialog("login")
    }
    Text {
        width: offer.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: offer.t("login_existing_account_desc")
        font.family: Theme.fontFamily
        font.pixelSize: 14
        color: "black"
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: offer.t("have_no_account")
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
            color: "black"
        }
        AppButton {
            objectName: "guestOfferRegisterButton"
            styleName: "default"
            bold: true
            text: offer.t("login_register")
            onClicked: AppRouter.closeDialog("code")
        }
    }
}

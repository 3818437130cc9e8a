import QtQuick
import QtQuick.Controls
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The redeem-code form of the coupon centre's store-credit tab: the code field, the note for
// paying users and the redeem button. The logic is RedeemCodeFormState's.
Item {
    id: form
    objectName: "redeemCodeForm"
    // The code to open with; empty lets a shared link on the clipboard fill the field.
    property string initialCode: ""
    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    implicitHeight: column.height + 32

    readonly property RedeemCodeFormState state: RedeemCodeFormState {
        id: formState
        view: form
        initialCode: form.initialCode
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 32
        clip: true

        Column {
            id: column
            x: 16
            y: 16
            width: form.width - 32
            spacing: 16

            Text {
                objectName: "redeemCodeTitle"
                width: column.width
                text: form.t("redeem_code")
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
                color: Theme.pageTextColour
                wrapMode: Text.Wrap
            }
            AppTextField {
                id: codeField
                objectName: "redeemCodeField"
                width: column.width
                hint: formState.hint
                text: formState.code
                input.onTextEdited: formState.code = codeField.text
                input.onAccepted: formState.redeem()
            }
            Text {
                objectName: "redeemCodeDescription"
                visible: formState.descriptionShown
                width: column.width
                text: form.t("redeem_desc")
                font.family: Theme.fontFamily
                font.pixelSize: 14
                color: Theme.pageTextColour
                wrapMode: Text.Wrap
            }
            AppButton {
                objectName: "redeemCodeButton"
                width: column.width
                styleName: "primary"
                fontSize: 20
                bold: true
                text: form.t("redeem_button")
                onClicked: formState.redeem()
            }
        }
    }
}

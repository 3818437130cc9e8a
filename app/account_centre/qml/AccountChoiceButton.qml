import QtQuick
import Plenvik.Shell

// The extra button of the account prompts: closes the dialog with its result ("login").
AppButton {
    objectName: "accountChoiceButton"
    property string result: "login"
    width: parent ? parent.width : implicitWidth
    styleName: "primary"
    fontSize: 20
    bold: true
    onClicked: AppRouter.closeDialog(result)
}

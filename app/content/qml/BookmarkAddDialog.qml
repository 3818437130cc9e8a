import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The bookmark add dialog: a name and a required address; the add button stays grey and does
// nothing until the address holds more than blanks.
ConfirmListDialog {
    id: dialog
    objectName: "bookmarkAddDialog"

    property string name: ""
    property string url: ""
    readonly property bool urlEmpty: dialog.url.length === 0

    title: LocaleModel.language ? LocaleModel.text("bookmark_popup_title") : ""
    confirmLabel: LocaleModel.language ? LocaleModel.text("bookmark_popup_add") : ""
    confirmColour: dialog.urlEmpty ? "#9E9E9E" : Theme.mainColour
    showCancel: true
    confirmCheck: function() {
        if (dialog.urlEmpty)
            return false
        SiteActions.addFromDialog(dialog.url, dialog.name)
        return true
    }

    Text {
        text: LocaleModel.language ? LocaleModel.text("bookmark_popup_name") : ""
        color: "black"
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    AppTextField {
        id: nameField
        objectName: "bookmarkNameField"
        width: parent ? parent.width : 0
        hint: LocaleModel.language ? LocaleModel.text("placeholder_bookmark_name") : ""
        onTextChanged: dialog.name = nameField.text.trim()
    }
    Item { width: 1; height: 12 }
    Row {
        spacing: 4
        Text {
            text: LocaleModel.language ? LocaleModel.text("bookmark_popup_url") : ""
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Text {
            objectName: "bookmarkUrlRequired"
            visible: dialog.urlEmpty
            text: "*"
            color: "#F44336"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }
    AppTextField {
        id: urlField
        objectName: "bookmarkUrlField"
        width: parent ? parent.width : 0
        onTextChanged: dialog.url = urlField.text.trim()
    }
}

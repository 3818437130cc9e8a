import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls as Controls
import Plenvik.Core
import Plenvik.Shell

// The phone field: a country selector (dial code, opening a searchable list of the offered
// countries) before a field of national digits (at most 15). The page state keeps the number
// and the text and rewrites the field to the national digits, keeping the caret. Disabled, it
// shows the number and accepts no typing and no change of country.
Item {
    id: phoneInput
    objectName: "phoneNumberInput"
    // The page's state: phoneText, phoneIsoCode, phoneDialCode, editPhone, choosePhoneCountry,
    // phoneCountryRows.
    property var pageState: null
    property string hint: ""
    property alias input: field.input
    signal submitted()
    height: field.height

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }

    AppButton {
        id: selector
        objectName: "phoneCountrySelector"
        width: 96
        height: field.height
        styleName: "default"
        enabled: phoneInput.enabled
        text: phoneInput.pageState ? phoneInput.pageState.phoneIsoCode + " " + phoneInput.pageState.phoneDialCode : ""
        onClicked: if (phoneInput.enabled) picker.open()
    }
    AppTextField {
        id: field
        objectName: "phone_field"
        anchors.left: selector.right
        anchors.leftMargin: 6
        anchors.right: parent.right
        hint: phoneInput.hint
        greyed: !phoneInput.enabled
        text: phoneInput.pageState ? phoneInput.pageState.phoneText : ""
        input.readOnly: !phoneInput.enabled
        input.inputMethodHints: Qt.ImhDialableCharactersOnly
        input.validator: RegularExpressionValidator { regularExpression: /[0-9]{0,15}/ }
        input.onTextEdited: {
            const typed = field.input.text
            const at = field.input.cursorPosition
            const caret = phoneInput.pageState.editPhone(typed, at)
            if (field.input.text !== phoneInput.pageState.phoneText) {
                field.input.text = phoneInput.pageState.phoneText
                field.input.cursorPosition = caret >= 0 ? caret : Math.min(at, field.input.text.length)
            }
        }
        input.onAccepted: phoneInput.submitted()
    }

    Popup {
        id: picker
        objectName: "phoneCountryPicker"
        parent: Controls.Overlay.overlay
        modal: true
        x: 20
        y: 60
        width: (parent ? parent.width : 420) - 40
        height: (parent ? parent.height : 720) - 120
        onOpened: { search.text = ""; search.input.forceActiveFocus() }
        background: Rectangle { color: Theme.dialogBackground; radius: 8 }
        Column {
            anchors.fill: parent
            spacing: 8
            AppTextField {
                id: search
                objectName: "phoneCountrySearch"
                width: parent.width
                hint: phoneInput.t("country_dial_code_search")
            }
            ListView {
                id: countryList
                objectName: "phoneCountryList"
                width: parent.width
                height: parent.height - search.height - 8
                clip: true
                model: picker.visible && phoneInput.pageState ? phoneInput.pageState.phoneCountryRows(search.text) : []
                // qmllint disable unqualified
                delegate: Item {
                    id: row
                    required property var modelData
                    width: countryList.width
                    height: 40
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        width: parent.width - 16
                        elide: Text.ElideRight
                        text: row.modelData.name + "  " + row.modelData.dialCode
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                    TapHandler {
                        onTapped: {
                            phoneInput.pageState.choosePhoneCountry(row.modelData.code)
                            picker.close()
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// A text field with the application's decoration: white (grey when greyed), a black outline
// with corner radius 4, the hint, an error text below and an optional suffix view.
Column {
    id: field
    property alias text: input.text
    property alias input: input
    property string hint: ""
    property string errorText: ""
    property bool greyed: false
    property Component suffixIcon: null
    spacing: 4
    // Focus given to the field goes on to its input.
    onActiveFocusChanged: if (field.activeFocus && !input.activeFocus) input.forceActiveFocus()

    TextField {
        id: input
        objectName: "appTextFieldInput"
        width: field.width
        placeholderText: field.hint
        font.family: Theme.fontFamily
        color: "black"
        rightPadding: suffix.active ? suffix.width + 8 : 8
        background: Rectangle {
            color: field.greyed ? "#E0E0E0" : "white"
            radius: 4
            border.color: "black"
            border.width: 1
        }
        Loader {
            id: suffix
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            active: field.suffixIcon !== null
            sourceComponent: field.suffixIcon
        }
    }
    Text {
        objectName: "appTextFieldError"
        visible: field.errorText.length > 0
        width: field.width
        text: field.errorText
        color: Theme.tivaraFamily ? "#C62828" : "#EF9A9A"
        font.family: Theme.fontFamily
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}

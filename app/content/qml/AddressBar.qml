import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The address bar: a search field that opens a typed address (a host gets "https://") or
// searches the web; Enter or the go button submits.
FocusScope {
    id: bar
    objectName: "addressBar"
    implicitHeight: 48
    implicitWidth: 300

    readonly property string hint: LocaleModel.language ? LocaleModel.textFirst(["web_search_label", "search_label"]) : ""
    readonly property color textColour: Theme.quorvane ? "white" : "black"

    function submit() {
        SiteActions.openAddress(field.text)
    }

    TextField {
        id: field
        objectName: "addressBarField"
        anchors.fill: parent
        leftPadding: 40
        rightPadding: 44
        placeholderText: bar.hint
        placeholderTextColor: Qt.rgba(bar.textColour.r, bar.textColour.g, bar.textColour.b, 0.5)
        color: bar.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
        verticalAlignment: TextInput.AlignVCenter
        background: Rectangle {
            color: "transparent"
            radius: Theme.quorvane ? 30 : 8
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.mainColour : Qt.rgba(bar.textColour.r, bar.textColour.g, bar.textColour.b, 0.4)
        }
        onAccepted: bar.submit()
        Keys.onEscapePressed: field.focus = false
    }
    MaterialIcon {
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        named: 0xE567
        size: 20
        color: Qt.rgba(bar.textColour.r, bar.textColour.g, bar.textColour.b, 0.6)
    }
    ToolButton {
        id: go
        objectName: "addressBarGo"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        contentItem: MaterialIcon { named: 0xE567; size: 30; color: Theme.mainColour }
        background: Item {}
        onClicked: bar.submit()
    }
}

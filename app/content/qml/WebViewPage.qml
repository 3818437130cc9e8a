import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The page of the route "webPage": the address toolbar over an empty area. The desktop has no
// embedded browser view here, so the page opens `initUrl` once in the external browser (through
// the address rules and the link policy); reload, back and forward have nothing to act on, and a
// web address submitted in the toolbar is not opened (other schemes go to `openLink`).
PageScaffold {
    id: page
    objectName: "webViewPage"

    property string initUrl: ""
    readonly property bool editing: field.activeFocus
    readonly property string hint: LocaleModel.language ? LocaleModel.textFirst(["web_search_label", "search_label"]) : ""

    Component.onCompleted: if (page.initUrl.length > 0) SiteActions.openAddress(page.initUrl)

    function submit() {
        SiteActions.submitWebAddress(field.text)
        page.forceActiveFocus()
    }

    Column {
        width: page.width
        Item {
            width: parent.width
            height: 48
            TextField {
                id: field
                objectName: "webPageField"
                x: 8
                width: parent.width - 16 - buttons.width
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: page.hint
                color: Theme.quorvane ? "white" : "black"
                font.family: Theme.fontFamily
                background: Item {}
                onAccepted: page.submit()
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                ToolButton {
                    objectName: "webPageClear"
                    visible: page.editing
                    contentItem: Rectangle {
                        implicitWidth: 22
                        implicitHeight: 22
                        radius: 11
                        color: "#BDBDBD"
                        MaterialIcon { anchors.centerIn: parent; named: 0xE16A; size: 16; color: "white" }
                    }
                    background: Item {}
                    onClicked: field.text = ""
                }
                ToolButton {
                    objectName: "webPageGo"
                    visible: page.editing
                    contentItem: MaterialIcon { named: 0xE567; size: 24; color: Theme.mainColour }
                    background: Item {}
                    onClicked: page.submit()
                }
                ToolButton {
                    objectName: "webPageReload"
                    visible: !page.editing
                    contentItem: MaterialIcon { named: 0xE514; size: 24; color: Theme.pageTextColour }
                    background: Item {}
                }
                ToolButton {
                    objectName: "webPageBack"
                    visible: !page.editing
                    enabled: false
                    contentItem: MaterialIcon { named: 0xE092; size: 24; color: Theme.pageTextColour; opacity: 0.4 }
                    background: Item {}
                }
                ToolButton {
                    objectName: "webPageForward"
                    visible: !page.editing
                    enabled: false
                    contentItem: MaterialIcon { named: 0xE09B; size: 24; color: Theme.pageTextColour; opacity: 0.4 }
                    background: Item {}
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: page.editing ? Theme.mainColour : Qt.rgba(0.62, 0.62, 0.62, 0.4)
        }
    }
}

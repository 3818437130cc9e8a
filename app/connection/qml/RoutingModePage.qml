import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

// The page of the route "routingMode": the routing modes as a single choice, the method
// switch when both methods exist, and in a configurable split mode the routing rules.
PageScaffold {
    id: page
    objectName: "routingModePage"
    titleText: LocaleModel.language ? LocaleModel.text("routing_mode_title") : ""

    readonly property RoutingModePageState pageState: RoutingModePageState {}
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    readonly property color descColour: Theme.quorvane ? Qt.rgba(1, 1, 1, 179 / 255) : Qt.rgba(0, 0, 0, 179 / 255)

    Flickable {
        id: scroll
        objectName: "routingModeScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 16
            y: 12
            width: scroll.width - 32
            spacing: 4

            Item {
                objectName: "routingModeHeader"
                visible: page.pageState.modeListExpanded
                width: column.width
                height: 40
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 40
                    text: LocaleModel.language ? LocaleModel.text("split_routing_mode_select_label") : ""
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    elide: Text.ElideRight
                }
                MaterialIcon {
                    objectName: "routingModeReadMore"
                    visible: page.pageState.readMoreAvailable
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    named: 0xE88E
                    size: 20
                    color: Theme.mainColour
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -8
                        onClicked: page.pageState.openReadMore()
                    }
                }
            }

            // qmllint disable unqualified
            Repeater {
                model: page.pageState.modeListExpanded ? page.pageState.modes : []
                delegate: Rectangle {
                    id: row
                    required property var modelData
                    readonly property bool selected: row.modelData.key === page.pageState.currentMode
                    objectName: "mode_" + row.modelData.key
                    width: column.width
                    height: Math.max(56, texts.implicitHeight + 20)
                    radius: Theme.cornerRadius
                    color: Theme.quorvane ? Qt.rgba(1, 1, 1, 0.06) : "white"
                    Rectangle {
                        id: radio
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        radius: 10
                        color: "transparent"
                        border.width: 2
                        border.color: row.selected ? Theme.mainColour : (Theme.quorvane ? "#AAB4C0" : "#757575")
                        Rectangle {
                            anchors.centerIn: parent
                            width: 10
                            height: 10
                            radius: 5
                            visible: row.selected
                            color: Theme.mainColour
                        }
                    }
                    Column {
                        id: texts
                        anchors.left: radio.right
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "modeTitle"
                            width: parent.width
                            text: row.modelData.title
                            color: row.selected ? Theme.mainColour : page.textColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        Text {
                            width: parent.width
                            visible: text.length > 0
                            text: row.modelData.desc
                            color: page.descColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: page.pageState.chooseMode(row.modelData.key)
                    }
                }
            }
            // qmllint enable unqualified

            Item {
                objectName: "methodHeader"
                visible: page.pageState.modeListExpanded && page.pageState.hasBoth
                width: column.width
                height: 40
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: LocaleModel.language ? LocaleModel.text("routing_mode_compat_header") : ""
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                MaterialIcon {
                    objectName: "methodArrow"
                    visible: !page.pageState.usesProxy
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    named: page.pageState.methodSectionOpen ? 0xE5CE : 0xE5CF
                    size: 22
                    color: page.textColour
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !page.pageState.usesProxy
                    onClicked: page.pageState.toggleMethodSection()
                }
            }
            Rectangle {
                objectName: "methodSection"
                visible: page.pageState.modeListExpanded && page.pageState.hasBoth && page.pageState.methodSectionOpen
                width: column.width
                height: methodTexts.implicitHeight + 20
                radius: Theme.cornerRadius
                color: Theme.quorvane ? Qt.rgba(1, 1, 1, 0.06) : "white"
                Column {
                    id: methodTexts
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - proxySwitch.width - 32
                    spacing: 2
                    Text {
                        width: parent.width
                        text: LocaleModel.language ? LocaleModel.text("routing_mode_proxy_label") : ""
                        color: page.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    Text {
                        width: parent.width
                        text: LocaleModel.language ? LocaleModel.text("routing_mode_proxy_desc") : ""
                        color: page.descColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                    }
                }
                Switch {
                    id: proxySwitch
                    objectName: "proxySwitch"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    checked: page.pageState.usesProxy
                    onToggled: {
                        page.pageState.selectMethod(proxySwitch.checked)
                        proxySwitch.checked = Qt.binding(function() { return page.pageState.usesProxy })
                    }
                }
            }

            Loader {
                objectName: "routingRulesLoader"
                active: page.pageState.rulesShown
                visible: active
                width: column.width
                // qmllint disable unqualified
                sourceComponent: RoutingRulesPage {
                    width: column.width
                    modeKey: page.pageState.currentMode
                    modeListShown: page.pageState.modeListExpanded
                    onToggle: page.pageState.toggleModeList()
                }
                // qmllint enable unqualified
            }
        }
    }
}

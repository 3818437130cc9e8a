import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

// The routing-rules section of the routing-mode page: a header naming the mode in force that
// folds the mode list in and out, and for the domain filters the split-rules editor.
Column {
    id: section
    objectName: "routingRulesPage"

    property string modeKey: ""
    property bool modeListShown: true
    signal toggle()

    readonly property RoutingRulesPageState rulesState: RoutingRulesPageState {
        modeKey: section.modeKey
    }
    readonly property color textColour: Theme.quorvane ? "white" : "black"

    spacing: 4

    Rectangle {
        visible: section.modeListShown
        width: section.width
        height: 1
        color: Theme.quorvane ? Qt.rgba(1, 1, 1, 0.15) : "#DDDDDD"
    }
    Item {
        objectName: "routingRulesHeader"
        width: section.width
        height: headerTexts.implicitHeight + 20
        Column {
            id: headerTexts
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 40
            spacing: 2
            Text {
                width: parent.width
                text: LocaleModel.language ? LocaleModel.text("routing_mode_rules_title") : ""
                color: section.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                objectName: "routingRulesMode"
                width: parent.width
                text: LocaleModel.language ? section.rulesState.modeText : ""
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
        MaterialIcon {
            objectName: "routingRulesArrow"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            named: section.modeListShown ? 0xE5CE : 0xE5CF
            size: 26
            color: section.textColour
        }
        MouseArea {
            anchors.fill: parent
            onClicked: section.toggle()
        }
    }
    Loader {
        active: section.rulesState.editorShown
        visible: active
        width: section.width
        // qmllint disable unqualified
        sourceComponent: SplitRulesEditor {
            width: section.width
            rulesKey: section.rulesState.rulesKey
            onEdited: section.rulesState.afterEdit()
        }
        // qmllint enable unqualified
    }
}

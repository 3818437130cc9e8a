import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

// The rule sets saved for one mode: the selected sets, a rule typed as a domain, address or
// CIDR, and the popular sets not chosen yet.
Column {
    id: editor
    objectName: "splitRulesEditor"

    property string rulesKey: ""
    signal edited()

    readonly property SplitRulesEditorState editorState: SplitRulesEditorState {
        rulesKey: editor.rulesKey
        onRuleSetsEdited: editor.edited()
    }
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    readonly property color subColour: Theme.quorvane ? Qt.rgba(1, 1, 1, 179 / 255) : Qt.rgba(0, 0, 0, 179 / 255)
    readonly property color cardColour: Theme.quorvane ? Qt.rgba(1, 1, 1, 0.06) : "white"

    spacing: 6

    // qmllint disable unqualified
    component SectionTitle: Text {
        width: editor.width
        topPadding: 8
        color: editor.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.bold: true
    }
    // qmllint enable unqualified

    SectionTitle {
        visible: editor.editorState.selectedSets.length > 0
        text: LocaleModel.language ? LocaleModel.text("split_routing_selected_domain_rules") : ""
    }
    // qmllint disable unqualified
    Repeater {
        model: editor.editorState.selectedSets
        delegate: Rectangle {
            id: selectedRow
            required property var modelData
            objectName: "selectedSet_" + selectedRow.modelData.name
            width: editor.width
            height: 56
            radius: Theme.cornerRadius
            color: editor.cardColour
            RuleSetLogo {
                id: selectedLogo
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                logoData: selectedRow.modelData.logo
                loading: selectedRow.modelData.loading
            }
            Column {
                anchors.left: selectedLogo.right
                anchors.leftMargin: 12
                anchors.right: removeButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "setTitle"
                    width: parent.width
                    text: selectedRow.modelData.title
                    color: editor.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "setSubtitle"
                    width: parent.width
                    visible: !selectedRow.modelData.isDefault
                    text: selectedRow.modelData.subtitle
                    color: editor.subColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: editor.editorState.showDescription(selectedRow.modelData.index, false)
            }
            MaterialIcon {
                id: removeButton
                objectName: "removeSet"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                named: 0xE15D
                size: 22
                color: "#E53935"
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    onClicked: editor.editorState.removeSet(selectedRow.modelData.index, selectedRow.modelData.name)
                }
            }
        }
    }
    // qmllint enable unqualified

    SectionTitle {
        text: LocaleModel.language ? LocaleModel.text("split_routing_add_rule_title") : ""
    }
    Row {
        width: editor.width
        spacing: 8
        ComboBox {
            id: matchBox
            objectName: "matchTypeBox"
            width: 118
            height: 40
            model: editor.editorState.matchTypes
            currentIndex: editor.editorState.matchTypeIndex
            displayText: LocaleModel.language ? LocaleModel.text("regex_operator_" + editor.editorState.matchType) : ""
            font.family: Theme.fontFamily
            font.pixelSize: 13
            // qmllint disable unqualified
            delegate: ItemDelegate {
                required property string modelData
                required property int index
                width: matchBox.width
                text: LocaleModel.language ? LocaleModel.text("regex_operator_" + modelData) : ""
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            // qmllint enable unqualified
            onActivated: function(index) { editor.editorState.matchType = editor.editorState.matchTypes[index] }
        }
        TextField {
            id: ruleInput
            objectName: "ruleInput"
            width: editor.width - matchBox.width - addButton.width - 16
            height: 40
            maximumLength: 253
            placeholderText: LocaleModel.language ? LocaleModel.text("split_routing_add_domain_rule_hint") : ""
            font.family: Theme.fontFamily
            font.pixelSize: 14
            text: editor.editorState.inputText
            onTextEdited: editor.editorState.inputText = ruleInput.text
            onActiveFocusChanged: if (ruleInput.activeFocus) editor.editorState.inputFocused()
        }
        Rectangle {
            id: addButton
            objectName: "addRuleButton"
            width: 40
            height: 40
            radius: 20
            color: Theme.mainColour
            ToolTip.visible: addTap.containsMouse
            ToolTip.text: LocaleModel.language ? LocaleModel.text("split_routing_add_rule_title") : ""
            MaterialIcon {
                anchors.centerIn: parent
                named: 0xE145
                size: 24
                color: "white"
            }
            MouseArea {
                id: addTap
                anchors.fill: parent
                hoverEnabled: true
                onClicked: editor.editorState.addRule()
            }
        }
    }
    Item {
        width: editor.width
        height: 20
        Row {
            objectName: "ruleError"
            visible: editor.editorState.errorShowing
            x: matchBox.width + 8
            spacing: 4
            MaterialIcon {
                named: 0xE001
                size: 16
                color: "#F44336"
            }
            Text {
                objectName: "ruleErrorText"
                text: LocaleModel.language && editor.editorState.errorKey.length > 0 ? LocaleModel.text(editor.editorState.errorKey) : ""
                color: "#F44336"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }

    SectionTitle {
        text: LocaleModel.language ? LocaleModel.text("split_routing_popular_sites_title") : ""
    }
    // qmllint disable unqualified
    Repeater {
        model: editor.editorState.popularSets
        delegate: Rectangle {
            id: popularRow
            required property var modelData
            objectName: "popularSet_" + popularRow.modelData.name
            width: editor.width
            height: 52
            radius: Theme.cornerRadius
            color: editor.cardColour
            RuleSetLogo {
                id: popularLogo
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                logoData: popularRow.modelData.logo
                loading: popularRow.modelData.loading
            }
            Text {
                anchors.left: popularLogo.right
                anchors.leftMargin: 12
                anchors.right: addPopular.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: popularRow.modelData.title
                color: editor.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            MouseArea {
                anchors.fill: parent
                onClicked: editor.editorState.showDescription(popularRow.modelData.index, true)
            }
            MaterialIcon {
                id: addPopular
                objectName: "addPopularSet"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                named: 0xE145
                size: 24
                color: Theme.mainColour
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    onClicked: editor.editorState.addPopularSet(popularRow.modelData.name)
                }
            }
        }
    }
    // qmllint enable unqualified
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Diagnostics

// The diagnostics panel for administrators: the fact sections with copy buttons, the brain
// switch, the probe results, the host and needle lists with their tests, and the needle test.
Column {
    id: panel
    objectName: "brainPage"
    spacing: 8

    readonly property BrainPageState panelState: BrainPageState {}
    readonly property color textColour: Theme.pageTextColour

    function t(key, fallback) {
        if (!LocaleModel.language)
            return ""
        const text = LocaleModel.text(key)
        return text === key && fallback !== undefined ? fallback : text
    }

    component CopyButton: ToolButton {
        id: copyButton
        property string value: ""
        property color tint: Theme.pageTextColour
        signal copyRequested(string value)
        width: 28
        height: 28
        ToolTip.text: LocaleModel.language ? LocaleModel.text("copy_to_clipboard") : ""
        contentItem: MaterialIcon { named: 0xE14D; size: 16; color: copyButton.tint }
        background: Item {}
    }
    component Title: Text {
        width: parent ? parent.width : 0
        horizontalAlignment: Text.AlignHCenter
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 26
        font.bold: true
        wrapMode: Text.Wrap
    }

    // The fact sections.
    Repeater {
        model: panel.panelState.sections
        delegate: Column {
            id: factSection
            required property var modelData
            width: parent ? parent.width : 0
            spacing: 4
            Text {
                text: factSection.modelData.title
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Rectangle { width: factSection.width; height: 1; color: "#9E9E9E" }
            Text {
                visible: factSection.modelData.rows.length === 0 && factSection.modelData.empty.length > 0
                text: factSection.modelData.empty
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            Repeater {
                model: factSection.modelData.rows
                delegate: Row {
                    id: fact
                    required property var modelData
                    width: parent ? parent.width : 0
                    spacing: 6
                    Text {
                        width: 120
                        text: fact.modelData.label
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "fact_" + fact.modelData.label
                        width: fact.width - 120 - 28 - 12
                        text: fact.modelData.value
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        wrapMode: Text.WrapAnywhere
                    }
                    CopyButton {
                        value: fact.modelData.value
                        onClicked: panel.panelState.copy(fact.modelData.value) // qmllint disable unqualified
                    }
                }
            }
            Item { width: 1; height: 8 }
        }
    }

    // The brain switch.
    Title { text: panel.t("setting_brain") }
    Text { text: panel.t("brain_url"); color: panel.textColour; font.family: Theme.fontFamily; font.pixelSize: 14 }
    AppTextField {
        id: hostField
        objectName: "brainHostField"
        width: panel.width
        hint: panel.panelState.hostHint
        text: panel.panelState.hostField
        input.inputMethodHints: Qt.ImhUrlCharactersOnly
        input.onTextEdited: panel.panelState.hostField = hostField.text
        input.onAccepted: brandField.forceActiveFocus()
    }
    Text { text: panel.t("brain_app"); color: panel.textColour; font.family: Theme.fontFamily; font.pixelSize: 14 }
    AppTextField {
        id: brandField
        objectName: "brainBrandField"
        width: panel.width
        hint: "plenvik"
        text: panel.panelState.brandField
        input.onTextEdited: panel.panelState.brandField = brandField.text
        input.onAccepted: panel.panelState.changeBrain()
    }
    ActionButton {
        objectName: "change_brain_settings"
        fullWidth: panel.width
        text: panel.t("brain_change")
        busy: panel.panelState.busy
        onActivated: panel.panelState.changeBrain()
    }

    // Every probe of this run.
    Title { text: panel.t("domain_result", "Domain Result") }
    Repeater {
        model: panel.panelState.probeRows
        delegate: Row {
            id: probe
            required property var modelData
            width: parent ? parent.width : 0
            spacing: 6
            Text {
                width: probe.width - when.width - 36
                text: "• " + probe.modelData.host
                color: panel.textColour // qmllint disable unqualified
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.underline: true
                elide: Text.ElideRight
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: panel.panelState.openRow(probe.modelData.host) // qmllint disable unqualified
                }
            }
            Text {
                id: when
                text: probe.modelData.when
                color: panel.textColour // qmllint disable unqualified
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
            BusyIndicator { visible: probe.modelData.status === 0; running: visible; width: 24; height: 24 }
            MaterialIcon {
                visible: probe.modelData.status !== 0
                named: probe.modelData.status > 0 ? 0xE159 : 0xE5C9
                size: 20
                color: probe.modelData.status > 0 ? "#4CAF50" : "#F44336"
            }
        }
    }

    // The host and needle lists.
    Repeater {
        model: panel.panelState.hostLists
        delegate: Column {
            id: hostList
            required property var modelData
            width: parent ? parent.width : 0
            spacing: 2
            Title {
                visible: hostList.modelData.title.length > 0
                text: hostList.modelData.title
            }
            Text {
                visible: hostList.modelData.channel.length > 0
                width: hostList.width
                text: panel.panelState.channelText + "\n" + hostList.modelData.channel // qmllint disable unqualified
                horizontalAlignment: Text.AlignHCenter
                color: Theme.warningColour
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
            }
            Repeater {
                model: hostList.modelData.rows
                delegate: Row {
                    id: hostRow
                    required property var modelData
                    width: parent ? parent.width : 0
                    spacing: 4
                    Text {
                        objectName: "hostRow_" + hostRow.modelData.text
                        width: hostRow.width - 28 - 30 - 8
                        text: "• " + hostRow.modelData.text
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.underline: true
                        elide: Text.ElideRight
                        topPadding: 5
                        bottomPadding: 5
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: panel.panelState.openRow(hostRow.modelData.text) // qmllint disable unqualified
                        }
                    }
                    CopyButton {
                        onClicked: panel.panelState.copy(hostRow.modelData.text) // qmllint disable unqualified
                    }
                    Item {
                        width: 30
                        height: 28
                        BusyIndicator {
                            anchors.centerIn: parent
                            visible: hostRow.modelData.busy
                            running: visible
                            width: 24
                            height: 24
                        }
                        ToolButton {
                            objectName: "hostTest_" + hostRow.modelData.text
                            anchors.fill: parent
                            visible: !hostRow.modelData.busy
                            contentItem: MaterialIcon { named: 0xE037; size: 20; color: Theme.mainColour }
                            background: Item {}
                            // qmllint disable unqualified
                            onClicked: hostRow.modelData.needle ? panel.panelState.fetchNeedle(hostRow.modelData.text)
                                                                : panel.panelState.probeHost(hostRow.modelData.text)
                            // qmllint enable unqualified
                        }
                    }
                }
            }
        }
    }

    // The needle test.
    Title { text: panel.t("needle_test", "Needle Test") }
    Text { text: panel.t("needle_url", "Url"); color: panel.textColour; font.family: Theme.fontFamily; font.pixelSize: 14 }
    AppTextField {
        id: needleField
        objectName: "needleField"
        width: panel.width
        text: panel.panelState.needleField
        input.inputMethodHints: Qt.ImhUrlCharactersOnly
        input.onTextEdited: panel.panelState.needleField = needleField.text
        input.onAccepted: panel.panelState.fetchNeedle("")
    }
    ActionButton {
        objectName: "get_needle_domain"
        fullWidth: panel.width
        text: panel.t("get_needle_domain", "Get Needle Domain")
        busy: panel.panelState.needleBusy
        onActivated: panel.panelState.fetchNeedle("")
    }
}

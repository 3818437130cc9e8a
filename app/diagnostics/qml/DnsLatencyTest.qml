import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Diagnostics

// The DNS latency test of the about page: the title, the status line or the table of the last
// run, and the button that starts a run.
Column {
    id: section
    objectName: "dnsLatencyTest"
    spacing: 12

    readonly property color textColour: Theme.pageTextColour

    DnsLatencyTestState {
        id: state
    }

    function t(key) {
        return LocaleModel.language ? LocaleModel.text(key) : ""
    }

    Text {
        objectName: "dnsTestTitle"
        width: section.width
        horizontalAlignment: Text.AlignHCenter
        text: section.t("dns_fast_test_title")
        color: section.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "dnsTestStatus"
        visible: !state.resultsReady
        width: section.width
        horizontalAlignment: Text.AlignHCenter
        text: section.t(state.statusKey)
        color: section.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }
    Column {
        objectName: "dnsTestResults"
        visible: state.resultsReady
        width: section.width
        spacing: 6

        Text {
            text: section.t("dns_fast_test_result")
            color: section.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Repeater {
            model: [
                { "label": "dns_fast_test_metric", "value": "dns_fast_test_value", "header": true, "name": "header" },
                { "label": "dns_fast_test_attempts", "value": "5", "name": "attempts" },
                { "label": "dns_fast_test_successful", "value": state.successfulText, "name": "successful" },
                { "label": "dns_fast_test_fastest", "value": state.fastestText, "name": "fastest" },
                { "label": "dns_fast_test_slowest", "value": state.slowestText, "name": "slowest" },
                { "label": "dns_fast_test_average", "value": state.averageText, "name": "average" }
            ]
            delegate: Row {
                required property var modelData
                width: section.width
                Text {
                    width: parent.width / 2
                    text: section.t(modelData.label)
                    color: section.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: modelData.header === true
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "dnsTestValue_" + modelData.name
                    width: parent.width / 2
                    horizontalAlignment: Text.AlignRight
                    text: modelData.header === true ? section.t(modelData.value) : modelData.value
                    color: section.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: modelData.header === true
                }
            }
        }
    }
    AppButton {
        objectName: "dnsTestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        width: state.largeScreen ? Math.min(400, section.width) : section.width
        height: 50
        styleName: "primary"
        fontSize: 16
        bold: true
        text: section.t("dns_fast_test_btn")
        onClicked: state.start()
    }
}

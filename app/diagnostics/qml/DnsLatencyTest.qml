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

    readonly property DnsLatencyTestState testState: DnsLatencyTestState {}

    component MetricRow: Row {
        id: metric
        property string label: ""
        property string value: ""
        property string name: ""
        property bool header: false
        width: parent ? parent.width : 0
        Text {
            width: metric.width / 2
            text: metric.label
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: metric.header
            elide: Text.ElideRight
        }
        Text {
            objectName: "dnsTestValue_" + metric.name
            width: metric.width / 2
            horizontalAlignment: Text.AlignRight
            text: metric.value
            color: Theme.pageTextColour
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: metric.header
        }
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
        visible: !section.testState.resultsReady
        width: section.width
        horizontalAlignment: Text.AlignHCenter
        text: section.t(section.testState.statusKey)
        color: section.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }
    Column {
        objectName: "dnsTestResults"
        visible: section.testState.resultsReady
        width: section.width
        spacing: 6

        Text {
            text: section.t("dns_fast_test_result")
            color: section.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        MetricRow { label: section.t("dns_fast_test_metric"); value: section.t("dns_fast_test_value"); header: true; name: "header" }
        MetricRow { label: section.t("dns_fast_test_attempts"); value: "5"; name: "attempts" }
        MetricRow { label: section.t("dns_fast_test_successful"); value: section.testState.successfulText; name: "successful" }
        MetricRow { label: section.t("dns_fast_test_fastest"); value: section.testState.fastestText; name: "fastest" }
        MetricRow { label: section.t("dns_fast_test_slowest"); value: section.testState.slowestText; name: "slowest" }
        MetricRow { label: section.t("dns_fast_test_average"); value: section.testState.averageText; name: "average" }
    }
    AppButton {
        objectName: "dnsTestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        width: section.testState.largeScreen ? Math.min(400, section.width) : section.width
        height: 50
        styleName: "primary"
        fontSize: 16
        bold: true
        text: section.t("dns_fast_test_btn")
        onClicked: section.testState.start()
    }
}

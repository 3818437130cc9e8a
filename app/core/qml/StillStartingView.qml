import QtQuick
import QtQuick.Controls
import Plenvik.Core

CenteredMessagePage {
    id: view
    objectName: "stillStartingView"
    spacing: 16

    BusyIndicator {
        width: 36
        height: 36
        running: true
        anchors.horizontalCenter: parent.horizontalCenter
    }
    Text {
        objectName: "stillStartingTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: StartupInfo.chinese ? "正在启动，请稍候…" : "Still starting, please wait…"
        color: "black"
        font.family: StartupInfo.fontFamily
        font.bold: true
        font.pixelSize: 20
    }
    StageTicker {
        width: parent.width
        label: StartupInfo.chinese ? "步骤" : "step"
        color: "black"
        font.family: StartupInfo.fontFamily
    }
    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: StartupInfo.chinese ? "如超过一分钟仍未进入，请联系客服并附上 logs.txt"
                                  : "If this takes more than a minute, contact support with logs.txt"
        color: "black"
        font.family: StartupInfo.fontFamily
        font.pixelSize: 13
    }
}

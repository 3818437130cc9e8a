import QtQuick
import QtQuick.Controls
import Plenvik.Core

Rectangle {
    objectName: "stillStartingView"
    color: "white"

    Column {
        anchors.centerIn: parent
        width: parent.width - 48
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
            font.bold: true
            font.pixelSize: 20
        }
        StageTicker {
            width: parent.width
            label: StartupInfo.chinese ? "步骤" : "step"
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: StartupInfo.chinese ? "如超过一分钟仍未进入，请联系客服并附上 logs.txt"
                                      : "If this takes more than a minute, contact support with logs.txt"
            font.pixelSize: 13
        }
    }
}

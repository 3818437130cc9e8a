import QtQuick
import Plenvik.Core

CenteredMessagePage {
    id: screen
    property string message: ""
    objectName: "startupErrorScreen"
    LayoutMirroring.enabled: false

    Row {
        spacing: 8
        anchors.horizontalCenter: parent.horizontalCenter
        Text {
            // The icon font's error glyph.
            text: "\ue000"
            font.family: "Material Icons"
            font.pixelSize: 50
            color: "#F44336"
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "startupErrorTitle"
            text: (StartupInfo.chinese ? "错误" : "Error") + " " + StartupInfo.stage
            color: "#F44336"
            font.family: StartupInfo.fontFamily
            font.pixelSize: 50
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Item { width: 1; height: 16 }
    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: StartupInfo.chinese ? "出错了！！！" : "Something went wrong !!!"
        color: "black"
        font.family: StartupInfo.fontFamily
        font.bold: true
        font.pixelSize: 24
    }
    Item { width: 1; height: 8 }
    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: StartupInfo.chinese ? "请联系支持以获取更多信息" : "Contact support for more information"
        color: "black"
        font.family: StartupInfo.fontFamily
    }
    Text {
        objectName: "startupErrorMessage"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        visible: screen.message.length > 0
        text: screen.message
        color: "black"
        font.family: StartupInfo.fontFamily
    }
}

import QtQuick
import Plenvik.Core

Rectangle {
    id: screen
    property string message: ""
    objectName: "startupErrorScreen"
    color: "white"
    LayoutMirroring.enabled: false

    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12

        Row {
            spacing: 8
            anchors.horizontalCenter: parent.horizontalCenter
            Text {
                // Material Icons "error"
                text: "\ue000"
                font.family: "Material Icons"
                font.pixelSize: 28
                color: "#F44336"
            }
            Text {
                objectName: "startupErrorTitle"
                text: (StartupInfo.chinese ? "错误" : "Error") + " " + StartupInfo.stage
                font.pixelSize: 20
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: StartupInfo.chinese ? "出错了！！！" : "Something went wrong !!!"
            font.bold: true
            font.pixelSize: 24
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: StartupInfo.chinese ? "请联系支持以获取更多信息" : "Contact support for more information"
        }
        Text {
            objectName: "startupErrorMessage"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            visible: screen.message.length > 0
            text: screen.message
        }
    }
}

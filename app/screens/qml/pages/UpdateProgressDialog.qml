import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The download and installation of an update: the progress ring with its percentage, the
// error text after a failure, the dismiss button after a failure and the browser download once
// the 30-second fallback ran out or a failure stopped it.
Item {
    id: content
    objectName: "updateProgressDialog"

    property string link: ""
    property string title: ""
    property bool forced: false

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 40

    readonly property UpdateProgressDialogState progress: UpdateProgressDialogState { link: content.link }

    Column {
        id: column
        x: 20
        y: 20
        width: content.width - 40
        spacing: 16

        Text {
            objectName: "updateProgressTitle"
            width: column.width
            text: content.title
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: 26
            font.bold: true
            color: Theme.mainColour
            wrapMode: Text.Wrap
        }

        Item {
            width: 125
            height: 125
            anchors.horizontalCenter: parent.horizontalCenter
            ProgressRing {
                anchors.fill: parent
                value: content.progress.percentage / 100
                strokeWidth: 8
                trackColor: "white"
                color: Theme.word === "tivara" ? "#F8B500" : (Theme.word === "plenvik" ? "#E65100" : "#0EBA6C")
            }
            Text {
                objectName: "updateProgressPercent"
                anchors.centerIn: parent
                text: Math.round(content.progress.percentage) + "%"
                font.family: Theme.fontFamily
                font.pixelSize: 20
                color: Theme.pageTextColour
            }
        }

        Text {
            objectName: "updateProgressError"
            visible: content.progress.errorKey.length > 0
            width: column.width
            text: content.progress.errorKey.length > 0 && LocaleModel.language ? LocaleModel.text(content.progress.errorKey) : ""
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
            color: "black"
            wrapMode: Text.Wrap
        }

        AppButton {
            objectName: "updateProgressDismiss"
            visible: content.progress.failed
            width: column.width
            text: LocaleModel.language ? LocaleModel.text("popup_dismiss") : ""
            onClicked: AppRouter.closeDialog(true)
        }

        AppButton {
            objectName: "updateProgressBrowser"
            visible: !content.progress.fallbackRunning
            width: column.width
            styleName: "primary"
            text: LocaleModel.language ? LocaleModel.text("web_download") : ""
            onClicked: content.progress.openDownloadLink()
        }
    }
}

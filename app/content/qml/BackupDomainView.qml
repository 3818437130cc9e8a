import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The help menu's backup-domain dialog: the backup web address as a QR code under the
// application's name, and a button that saves that picture into Downloads as
// "plenvik_backup_qr_code.png"; the dialog closes once the save ended, whatever its outcome
// (the snack bar tells it).
Column {
    id: view
    objectName: "backupDomainView"
    width: parent ? parent.width : 380
    spacing: 0

    readonly property string fileName: "plenvik_backup_qr_code.png"

    function save() {
        const message = LocaleModel.text("backup_domain_qr_saved", { file: view.fileName })
        PosterFiles.save(card, view.fileName, message, view)
        PosterFiles.logEvent("save_backup_domain")
    }

    Connections {
        target: PosterFiles
        function onSaved(fileName, ok) {
            if (fileName === view.fileName) AppRouter.closeDialog()
        }
    }

    BackupDomainCard {
        id: card
        objectName: "backupDomainCard"
        width: view.width
        height: card.implicitHeight
    }
    Item { width: 1; height: 30 }
    Button {
        id: saveButton
        objectName: "backupDomainSave"
        width: view.width
        implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
        leftPadding: 20
        rightPadding: 20
        contentItem: Text {
            text: LocaleModel.language ? LocaleModel.text("share_action_code_save") : ""
            color: Theme.tivaraFamily ? "black" : "white"
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: saveButton.activeFocus ? Qt.darker(Theme.mainColour, 1.15) : Theme.mainColour
            radius: Theme.tivaraFamily ? 8 : height / 2
        }
        onClicked: view.save()
    }
}

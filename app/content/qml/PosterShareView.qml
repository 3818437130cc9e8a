import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The share dialog's content (the desktop has no share sheet): the picture, and buttons that
// copy the image, save a copy where the user chooses, open that copy's folder and copy the link.
// The picture's temporary file lives in the session's private folder until the dialog closes.
Column {
    id: view
    objectName: "posterShareView"
    width: parent ? parent.width : 340
    spacing: 10

    // The dialog closes before its session goes; until then the view may outlive it briefly.
    required property PosterShareSession session

    component ShareButton: Button {
        id: button
        property string label: ""
        property int glyph: 0
        readonly property color labelColour: button.enabled ? (Theme.tivaraFamily ? "black" : "white") : "#9e9e9e"
        width: parent ? parent.width : implicitWidth
        implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
        contentItem: Item {
            implicitHeight: 24
            Row {
                anchors.centerIn: parent
                spacing: 8
                MaterialIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    named: button.glyph
                    size: 20
                    color: button.labelColour
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: button.label
                    color: button.labelColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }
        }
        background: Rectangle {
            radius: 8
            color: button.activeFocus ? Qt.darker(Theme.mainColour, 1.15) : Theme.mainColour
            opacity: button.enabled ? 1 : 0.4
        }
    }

    Text {
        width: parent ? parent.width : implicitWidth
        text: LocaleModel.language ? LocaleModel.text("share_dialog_title") : ""
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
    }
    Image {
        objectName: "sharePreview"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(view.width, 220)
        height: 220
        fillMode: Image.PreserveAspectFit
        source: view.session ? "file://" + view.session.filePath : ""
        cache: false
    }
    ShareButton {
        objectName: "shareCopyImage"
        label: LocaleModel.language ? LocaleModel.text("share_copy_image") : ""
        glyph: 0xE14D
        onClicked: if (view.session) view.session.copyImage(view)
    }
    ShareButton {
        objectName: "shareSaveCopy"
        label: LocaleModel.language ? LocaleModel.text("share_save_copy") : ""
        glyph: 0xE161
        onClicked: saveDialog.open()
    }
    ShareButton {
        objectName: "shareOpenFolder"
        label: LocaleModel.language ? LocaleModel.text("share_open_folder") : ""
        glyph: 0xE2C8
        enabled: view.session !== null && view.session.savedCopy !== ""
        onClicked: if (view.session) view.session.openCopyFolder()
    }
    ShareButton {
        objectName: "shareCopyLink"
        visible: view.session !== null && view.session.link !== ""
        label: LocaleModel.language ? LocaleModel.text("share_copy_link") : ""
        glyph: 0xF85A
        onClicked: if (view.session) SnackBar.copy(view.session.link, view.session.link, view)
    }

    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        nameFilters: ["PNG (*.png)"]
        selectedFile: view.session ? view.session.suggestedCopy : ""
        onAccepted: if (view.session) view.session.saveCopy(saveDialog.selectedFile, view)
    }
}

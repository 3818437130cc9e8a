import QtQuick
import QtQuick.Dialogs

// The file dialog of the chat's pickers: one existing file.
FileDialog {
    fileMode: FileDialog.OpenFile
}

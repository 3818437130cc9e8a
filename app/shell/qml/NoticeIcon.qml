import QtQuick

// The large information icon at the top of information dialogs.
MaterialIcon {
    objectName: "noticeIcon"
    named: 0xE33C
    size: 60
    color: "#FBC02D"
}

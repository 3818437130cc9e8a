import QtQuick

// The red circular error badge: 60 by 60, a circle outline 3 wide, the cross inside.
Rectangle {
    objectName: "errorBadgeIcon"
    width: 60
    height: 60
    radius: 30
    color: "transparent"
    border.color: "#F44336"
    border.width: 3

    MaterialIcon {
        anchors.centerIn: parent
        named: 0xE16A
        size: 44
        color: "#F44336"
    }
}

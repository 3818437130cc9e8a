import QtQuick

// The root view until the application shell provides its own.
Rectangle {
    objectName: "appRoot"
    color: "#0E1A2B"

    Text {
        anchors.centerIn: parent
        text: "Plenvik"
        color: "white"
        font.pixelSize: 32
        font.bold: true
    }
}

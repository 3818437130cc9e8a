import QtQuick
import Plenvik.Shell

// The hosts one needle page carried, in the needle dialog: one row each, in black.
Column {
    id: view
    objectName: "needleHosts"
    property var hosts: []
    spacing: 4
    Repeater {
        model: view.hosts
        delegate: Text {
            required property var modelData
            width: parent ? parent.width : 0
            text: "• " + modelData
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.WrapAnywhere
        }
    }
}

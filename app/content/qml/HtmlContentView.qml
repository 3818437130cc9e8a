import QtQuick
import Plenvik.Content

// The view "HtmlContent" for folders below the content folder (the shell's dialogs load it by
// name): the HTML view at the width it is given, as tall as its content.
Item {
    id: view
    property string html: ""
    property var styles: ({})
    property bool shrinkWrap: false
    implicitHeight: content.implicitHeight
    implicitWidth: content.implicitWidth

    HtmlContent {
        id: content
        objectName: "htmlContent"
        width: view.width
        height: implicitHeight
        html: view.html
        styles: view.styles
        shrinkWrap: view.shrinkWrap
    }
}

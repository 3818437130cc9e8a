import QtQuick
import Plenvik.Core

// A plain page without a top bar: light background, black text in the application's font, and
// its children in a centred column with 24 on every side. It does not follow the theme, so it
// works before anything else is set up.
Rectangle {
    id: page
    default property alias content: column.data
    property alias spacing: column.spacing
    color: "#F2F2F7"

    Column {
        id: column
        anchors.centerIn: parent
        width: page.width - 48
        spacing: 0
    }
}

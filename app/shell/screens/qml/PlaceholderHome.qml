import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The home page until the home subsystem provides its own.
PageScaffold {
    id: home
    objectName: "homePlaceholder"

    Text {
        objectName: "homePlaceholderText"
        x: 30
        y: 30
        width: home.width - 60
        text: LocaleModel.language ? LocaleModel.text("page_pending") : ""
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }
}

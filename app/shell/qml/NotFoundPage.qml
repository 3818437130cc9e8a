import QtQuick
import Plenvik.Core
import Plenvik.Shell

// The page of a route that does not exist or cannot be built from its arguments.
PageScaffold {
    id: page
    objectName: "notFoundPage"
    titleText: LocaleModel.language ? LocaleModel.text("error_404") : ""

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 60
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 30
            y: 30
            width: page.width - 60
            spacing: 0
            Text {
                objectName: "notFoundBody"
                width: column.width
                text: LocaleModel.language ? LocaleModel.text("error_404_body") : ""
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 50 }
            AppButton {
                objectName: "returnHome"
                width: column.width
                styleName: "panel"
                text: LocaleModel.language ? LocaleModel.text("return_home") : ""
                bold: true
                onClicked: AppRouter.goTo("/")
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell

// Stands for the page of a route that a later part of the application provides.
PageScaffold {
    id: page
    objectName: "pendingPage"
    property string routeName: ""
    property var routeArguments: ({})
    titleText: LocaleModel.language ? LocaleModel.text(AppMenus.titleKeyOf(page.routeName)) : ""

    Text {
        objectName: "pendingText"
        x: 30
        y: 30
        width: page.width - 60
        text: LocaleModel.language ? LocaleModel.text("page_pending") : ""
        color: Theme.pageTextColour
        font.family: Theme.fontFamily
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }
}

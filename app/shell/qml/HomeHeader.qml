import QtQuick
import Plenvik.Shell

// What the home page puts at its top in the Tivara family: the home address bar (when the
// remote "search_bar_status" allows it; absent counts as on) with 10 of space below it.
Column {
    id: header
    objectName: "homeHeader"
    readonly property bool showsAddressBar: Shell.remoteTruth("search_bar_status", true)
    readonly property string addressBar: AppRouter.viewSource("HomeAddressBar")
    visible: Theme.hasHomeHeader

    Loader {
        width: header.width
        active: header.visible && header.showsAddressBar && header.addressBar.length > 0
        source: header.addressBar
    }
    Item {
        width: 1
        height: 10
    }
}

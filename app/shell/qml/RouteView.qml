import QtQuick
import Plenvik.Shell

// One route: its page, or its dialog over a barrier. The router finds a view's route through
// `routeEntry`.
Item {
    id: route
    required property RouteEntry entry
    required property int index
    readonly property RouteEntry routeEntry: route.entry

    z: route.index
    visible: route.entry.dialog || !route.entry.covered

    Loader {
        id: page
        anchors.fill: parent
        active: !route.entry.dialog
        Component.onCompleted: {
            if (page.active)
                page.setSource(route.entry.pageUrl, route.entry.viewProperties)
        }
    }

    Loader {
        anchors.fill: parent
        active: route.entry.dialog
        // qmllint disable unqualified
        sourceComponent: DialogFrame {
            entry: route.entry
        }
        // qmllint enable unqualified
    }
}

import QtQuick
import Plenvik.Shell

// The routes of one navigator, bottom first; only the top page and the dialogs above it show.
Item {
    id: view
    property Navigator navigator: null

    Repeater {
        model: view.navigator
        delegate: RouteView {
            anchors.fill: parent
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The busy indicator that a shown LoadingDialog puts on screen. Back and escape never close
// it; with a button label the user can (result true), without one only the handle.
AppDialog {
    id: view
    objectName: "loadingDialog"
    property LoadingDialog handle: null
    property string buttonLabel: ""

    topIsProgress: true
    topWidget: Component {
        BusyIndicator {
            objectName: "loadingIndicator"
            width: 48
            height: 48
            running: RootStatus.animationsEnabled
        }
    }
    dismissLabel: view.buttonLabel
    hideDismiss: view.buttonLabel.length === 0

    LoadingDialogViewState {
        handle: view.handle
        view: view
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Wendle
import Plenvik.Chat

// The page of "liveChatInApp": the support chat inside the app's page frame.
PageScaffold {
    id: page
    objectName: "onlineSupportPage"
    titleText: LocaleModel.language ? LocaleModel.text("online_support") : ""

    readonly property OnlineSupportPageState supportState: OnlineSupportPageState {
        id: support
    }

    ChatPage {
        anchors.fill: parent
        setup: support.setup
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Wendle

// The chat component's screen: the spinner until the texts and the controller are there, then
// inside the ChatScope the start prompt, the error view or the conversation, as the page state
// says.
Item {
    id: page
    objectName: "chatPage"
    property ChatSetup setup: null
    readonly property ChatPageState pageState: ChatPageState {
        id: chatState
        setup: page.setup
        onOpenAttachSheet: sheet.open()
        onCloseAttachSheet: sheet.close()
    }

    BusyIndicator {
        objectName: "chatSpinner"
        anchors.centerIn: parent
        visible: chatState.body === "loading"
        running: visible
    }

    ChatScope {
        id: scope
        anchors.fill: parent
        visible: chatState.ready
        theme: chatState.theme
        texts: chatState.texts
        fontFamily: chatState.fontFamily

        // A pop-up of the page, inside the scope so that it reads the page's colours and texts.
        AttachSheet {
            id: sheet
            pageState: chatState
        }

        Loader {
            id: bodyLoader
            anchors.fill: parent
            active: chatState.ready && chatState.body !== "loading"
            sourceComponent: chatState.body === "startPrompt" ? startPrompt
                             : chatState.body === "error" ? errorView
                             : conversation
        }
    }

    // qmllint disable unqualified
    Component {
        id: startPrompt
        Item {
            StartPromptCard {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 360)
                prompt: chatState.startPromptText
                onStart: chatState.startChat()
            }
        }
    }
    Component {
        id: errorView
        ChatErrorView {
            message: chatState.errorText
            action: chatState.errorAction
            onRetry: chatState.retryConnect()
            onSupport: chatState.openSupportLink()
        }
    }
    Component {
        id: conversation
        ChatConversation {
            pageState: chatState
        }
    }
    // qmllint enable unqualified

}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The share-poster page (route "sharePoster"): the invitation poster with the user's code and
// the QR code of the referral link, the personalisation card (Reset only: the texts are kept on
// this device as they are typed) and the actions card. The route's "uid" is the code and its
// "referral_link" the link.
PageScaffold {
    id: page
    objectName: "sharePosterPage"
    titleText: pageState.title

    property var uid: undefined
    property var referral_link: undefined
    readonly property SharePosterPageState pageState: SharePosterPageState {
        id: pageState
        routeCode: page.uid
        routeLink: page.referral_link
    }

    function savePoster() {
        PosterFiles.save(poster, pageState.fileName, pageState.savedMessage, page)
    }
    function sharePoster() {
        PosterFiles.share(poster, pageState.fileName, pageState.link, page)
    }

    PosterPageScroll {
        id: scroll
        objectName: "sharePosterScroll"
        anchors.fill: parent
        contentHeight: content.implicitHeight + 40

        Column {
            id: content
            x: 20
            y: 20
            width: scroll.width - 40
            spacing: 0

            PosterCanvas {
                id: poster
                objectName: "sharePoster"
                width: content.width
                height: implicitHeight
                type: "share"
                message: pageState.posterMessage
                signature: pageState.sender
                code: pageState.code
                qrLink: pageState.qrLink
                qrAlternative: pageState.qrAlternative
            }
            Item { width: 1; height: 20 }
            PosterPersonalizeCard {
                objectName: "sharePersonalize"
                width: content.width
                type: "share"
                message: pageState.message
                sender: pageState.sender
                saveShown: false
                onEdited: (message, sender) => pageState.edit(message, sender)
                onResetRequested: pageState.reset()
            }
            Item { width: 1; height: 12 }
            PosterActionsCard {
                objectName: "shareActions"
                width: content.width
                link: pageState.link
                linkTitle: LocaleModel.language ? LocaleModel.text("referral_link") : ""
                code: pageState.code
                codeTitle: LocaleModel.language ? LocaleModel.text("referral_code") : ""
                passType: "share"
                message: pageState.message
                sender: pageState.sender
                onSaveRequested: page.savePoster()
                onShareRequested: page.sharePoster()
                onLinkShareRequested: page.sharePoster()
            }
        }
    }
}

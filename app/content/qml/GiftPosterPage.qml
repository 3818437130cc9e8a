import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The gift-code page (route "giftCode"): the poster of one store credit with its code and the
// QR code of its share link; while the credit is usable, the personalisation card (whose Save
// stores the texts with the credit on the server) and the actions card; then the details card
// with the credit's dates and, once used, who redeemed it and when. The route's "card" is the
// credit, "card_no" its code and "gift_link" the link.
PageScaffold {
    id: page
    objectName: "giftPosterPage"
    titleText: pageState.title

    property var card: undefined
    property var card_no: undefined
    property var gift_link: undefined
    readonly property color textColour: Theme.quorvane ? "white" : Theme.pageTextColour
    readonly property color accent: Theme.quorvane, PosterFiles.accent()

    readonly property GiftPosterPageState pageState: GiftPosterPageState {
        id: pageState
        routeCredit: page.card
        routeCode: page.card_no
        routeLink: page.gift_link
    }

    function savePoster() {
        pageState.save()
        PosterFiles.save(poster, pageState.fileName, pageState.savedMessage, page)
    }
    function sharePoster() {
        pageState.save()
        PosterFiles.share(poster, pageState.fileName, pageState.link, page)
    }

    PosterPageScroll {
        id: scroll
        objectName: "giftPosterScroll"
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
                objectName: "giftPoster"
                width: content.width
                height: implicitHeight
                type: "store_credit"
                message: pageState.posterMessage
                signature: pageState.sender
                code: pageState.code
                qrLink: pageState.qrLink
                qrAlternative: pageState.qrAlternative
                extraLabel: pageState.extraLabel
            }
            Item { width: 1; height: 20 }
            Column {
                objectName: "giftCards"
                visible: pageState.enabled
                width: content.width
                spacing: 12
                PosterPersonalizeCard {
                    objectName: "giftPersonalize"
                    width: content.width
                    type: "store_credit"
                    message: pageState.message
                    sender: pageState.sender
                    saveShown: true
                    modified: pageState.modified
                    onEdited: (message, sender) => pageState.edit(message, sender)
                    onResetRequested: pageState.reset()
                    onSaveRequested: pageState.save()
                }
                PosterActionsCard {
                    objectName: "giftActions"
                    width: content.width
                    link: pageState.link
                    linkTitle: pageState.linkTitle
                    code: pageState.code
                    codeTitle: pageState.codeTitle
                    passType: "store_credit"
                    message: pageState.message
                    sender: pageState.sender
                    onSaveRequested: page.savePoster()
                    onShareRequested: page.sharePoster()
                    onLinkShareRequested: page.sharePoster()
                }
            }
            Item { width: 1; height: 12; visible: pageState.detailsShown }
            // The details: each row after the first under a divider.
            Rectangle {
                id: details
                objectName: "giftDetails"
                visible: pageState.detailsShown
                width: content.width
                height: detailRows.implicitHeight
                radius: 12
                color: Theme.quorvane ? "#1B2A41" : Theme.cardColour
                border.width: Theme.quorvane ? 0 : 1
                border.color: Qt.rgba(0, 0, 0, 0.08)
                Column {
                    id: detailRows
                    width: details.width
                    Repeater {
                        model: pageState.details
                        // qmllint disable unqualified
                        delegate: Column {
                            id: row
                            required property var modelData
                            required property int index
                            readonly property bool box: row.modelData.kind === "expiry" || row.modelData.kind === "used"
                            objectName: "giftDetail_" + row.modelData.kind
                            width: detailRows.width
                            Rectangle {
                                visible: row.index > 0
                                width: row.width
                                height: 1
                                color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
                            }
                            Item {
                                width: row.width
                                height: rowBody.implicitHeight + 32
                                // The expiry box is highlighted, the used box grey.
                                Rectangle {
                                    visible: row.box
                                    anchors.fill: parent
                                    anchors.margins: 8
                                    radius: 8
                                    color: row.modelData.kind === "expiry" ? Qt.rgba(page.accent.r, page.accent.g, page.accent.b, 0.18)
                                                                           : Qt.rgba(0.5, 0.5, 0.5, 0.18)
                                }
                                Row {
                                    id: rowBody
                                    x: 16
                                    y: 16
                                    width: row.width - 32
                                    spacing: 12
                                    MaterialIcon {
                                        visible: row.box
                                        anchors.verticalCenter: parent.verticalCenter
                                        named: row.modelData.kind === "expiry" ? 0xE878 : 0xE159
                                        size: 28
                                        color: row.modelData.kind === "expiry" ? page.accent : "#9E9E9E"
                                    }
                                    Column {
                                        width: rowBody.width - (row.box ? 40 : 0)
                                        spacing: 2
                                        Text {
                                            width: parent.width
                                            text: row.modelData.title
                                            color: page.textColour
                                            font.family: Theme.fontFamily
                                            font.pixelSize: row.box ? 18 : 14
                                            font.bold: row.box
                                            opacity: row.box ? 1 : 0.7
                                            wrapMode: Text.Wrap
                                        }
                                        Text {
                                            visible: text !== ""
                                            width: parent.width
                                            text: row.modelData.subtitle
                                            color: page.textColour
                                            opacity: 0.7
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 13
                                            wrapMode: Text.Wrap
                                        }
                                        Text {
                                            objectName: "giftDetailValue"
                                            visible: text !== ""
                                            width: parent.width
                                            text: row.modelData.value
                                            color: page.textColour
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 16
                                            font.bold: !row.box
                                            wrapMode: Text.WrapAnywhere
                                        }
                                    }
                                }
                            }
                        }
                        // qmllint enable unqualified
                    }
                }
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// One in-app message: its title and body (HTML when they look like it), its date, and with a
// route a "more" line; a tap on the page then follows the route.
PageScaffold {
    id: page
    objectName: "inAppMessageCard"
    titleText: LocaleModel.language ? LocaleModel.text("in_app_message_title") : ""

    property var record: ({})
    readonly property InAppMessageCardState cardState: InAppMessageCardState {
        id: card
        record: page.record
    }
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    readonly property string htmlView: AppRouter.viewSource("HtmlContent")
    readonly property string title: page.record.title || ""
    readonly property string message: page.record.message || ""

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        TapHandler {
            enabled: card.hasRoute
            onTapped: card.openRoute(page)
        }

        Column {
            id: column
            x: 20
            y: 20
            width: scroll.width - 40

            Loader {
                objectName: "messageHtmlTitle"
                width: column.width
                active: Shell.looksLikeHtml(page.title) && page.htmlView.length > 0
                visible: active
                Component.onCompleted: {
                    if (active)
                        setSource(page.htmlView, {
                            "html": page.title,
                            "shrinkWrap": true,
                            "styles": {"body": {"fontWeight": "700", "fontSize": 20, "lineHeight": 1.56,
                                                "color": page.textColour.toString(), "margin": 0}}
                        })
                }
            }
            Text {
                objectName: "messageTitleText"
                width: column.width
                visible: !(Shell.looksLikeHtml(page.title) && page.htmlView.length > 0)
                text: page.title
                color: page.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 6 }
            Text {
                objectName: "messageDate"
                text: card.dateText
                color: Qt.rgba(page.textColour.r, page.textColour.g, page.textColour.b, 0.6)
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Item {
                width: column.width
                height: 24
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 0.5
                    color: Qt.rgba(page.textColour.r, page.textColour.g, page.textColour.b, 0.2)
                }
            }
            Loader {
                objectName: "messageHtmlBody"
                width: column.width
                active: Shell.looksLikeHtml(page.message) && page.htmlView.length > 0
                visible: active
                Component.onCompleted: {
                    if (active)
                        setSource(page.htmlView, {
                            "html": page.message,
                            "shrinkWrap": true,
                            "styles": {"body": {"fontSize": 15, "lineHeight": 1.8,
                                                "color": page.textColour.toString(), "margin": 0}}
                        })
                }
            }
            Text {
                objectName: "messageBodyText"
                width: column.width
                visible: !(Shell.looksLikeHtml(page.message) && page.htmlView.length > 0)
                text: page.message
                color: page.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 15
                lineHeight: 1.5
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 20; visible: card.hasRoute }
            Row {
                objectName: "messageMore"
                visible: card.hasRoute
                spacing: 4
                MaterialIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    named: 0xE45C
                    size: 14
                    color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.7)
                }
                Text {
                    text: LocaleModel.language ? LocaleModel.text("more_label") : ""
                    color: Qt.rgba(Theme.mainColour.r, Theme.mainColour.g, Theme.mainColour.b, 0.7)
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
    }
}

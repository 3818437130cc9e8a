import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The FAQ (route "faq"): the questions of the current language by category, each one opening
// to its answer and its link buttons; "title" (and "contain") name the question to open.
PageScaffold {
    id: page
    objectName: "faqPage"
    titleText: LocaleModel.language ? LocaleModel.text("faq_title") : ""

    property string title: ""
    property bool contain: false
    readonly property bool lightRows: !Theme.quorvane
    readonly property color textColour: Theme.quorvane ? "white" : "black"

    readonly property FaqPageState pageState: FaqPageState {
        id: faq
        title: page.title
        contain: page.contain
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 20
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 5
            y: 10
            width: scroll.width - 10
            spacing: 0

            ProgressBar {
                objectName: "faqLoading"
                width: column.width
                visible: faq.loading
                indeterminate: true
            }
            Item {
                width: column.width
                height: moreHelp.height
                visible: !faq.loading && faq.moreHelp
                Button {
                    id: moreHelp
                    objectName: "faqMoreHelp"
                    anchors.right: parent.right
                    implicitHeight: Math.max(35, implicitContentHeight + topPadding + bottomPadding)
                    flat: true
                    contentItem: Text {
                        text: faq.moreHelpLabel
                        color: Theme.linkColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Item {}
                    onClicked: faq.openMoreHelp()
                }
            }
            Column {
                objectName: "faqEmpty"
                width: column.width
                visible: !faq.loading && faq.categories.length === 0
                spacing: 20
                topPadding: 20
                Text {
                    width: parent.width
                    text: LocaleModel.language ? LocaleModel.text("empty_content") : ""
                    color: page.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                AppButton {
                    objectName: "faqRefresh"
                    anchors.horizontalCenter: parent.horizontalCenter
                    implicitHeight: 35
                    text: LocaleModel.language ? LocaleModel.text("refresh") : ""
                    onClicked: faq.refresh()
                }
            }

            // qmllint disable unqualified
            Repeater {
                model: faq.categories
                delegate: Column {
                    id: category
                    required property var modelData
                    required property int index
                    objectName: "faqCategory" + category.index
                    width: column.width

                    HtmlContent {
                        objectName: "faqCategoryName"
                        width: category.width
                        height: implicitHeight
                        html: category.modelData.name
                        styles: ({"body": {"fontSize": 20, "color": Theme.linkColour.toString(), "textAlign": "center"}})
                    }
                    Item { width: 1; height: 10 }
                    Repeater {
                        model: category.modelData.items
                        delegate: FaqRow {
                            required property var modelData
                            required property int index
                            width: category.width
                            objectName: "faqRow_" + category.index + "_" + index
                            item: modelData
                            lightRows: page.lightRows
                            onToggled: function(expanded) { faq.setExpanded(category.index, index, expanded) }
                            onLinkTapped: function(uri) { faq.openAnswerLink(uri) }
                        }
                    }
                    Item { width: 1; height: 20 }
                }
            }
            // qmllint enable unqualified
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Content

// One question of the FAQ: the question, and while open its answer with its link buttons on
// the theme's light row colour. The answer is laid out only while the row is open.
Column {
    id: row

    required property var item
    required property bool lightRows
    property bool expanded: row.item.expanded === true
    signal toggled(bool expanded)
    signal linkTapped(string uri)

    readonly property color textColour: row.expanded || !Theme.quorvane ? "black" : "white"

    Rectangle {
        width: row.width
        height: 1
        color: "#E0E0E0"
    }
    Rectangle {
        width: row.width
        height: body.implicitHeight
        color: row.expanded ? (Theme.quorvane ? "#E6F3E6" : "#EAE4CD") : "transparent"

        Column {
            id: body
            width: parent.width

            Item {
                objectName: "faqQuestion"
                width: body.width
                height: question.implicitHeight + 20
                Text {
                    id: question
                    objectName: "faqQuestionText"
                    x: 16
                    y: 10
                    width: parent.width - 56
                    text: row.item.title
                    color: row.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    wrapMode: Text.Wrap
                }
                MaterialIcon {
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    named: row.expanded ? 0xE5CE : 0xE5CF
                    size: 22
                    color: row.textColour
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        row.expanded = !row.expanded
                        row.toggled(row.expanded)
                    }
                }
            }
            Loader {
                objectName: "faqAnswer"
                x: 16
                width: body.width - 32
                active: row.expanded
                visible: active
                // qmllint disable unqualified
                sourceComponent: Column {
                    HtmlContent {
                        objectName: "faqAnswerText"
                        width: parent.width
                        height: implicitHeight
                        html: row.item.answer
                        styles: ({"body": {"margin": 0, "padding": {"top": 25, "right": 0, "bottom": 25, "left": 0},
                                           "fontSize": 16, "lineHeight": 1.38, "color": "black"}})
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: row.item.links
                            delegate: Button {
                                id: linkButton
                                required property var modelData
                                objectName: "faqLinkButton"
                                implicitWidth: Math.max(50, implicitContentWidth + 24)
                                implicitHeight: Math.max(50, implicitContentHeight + 16)
                                contentItem: Text {
                                    text: linkButton.modelData.title
                                    color: Theme.linkColour
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                }
                                background: Rectangle {
                                    color: linkButton.pressed ? "#1A000000" : "transparent"
                                    radius: Theme.word === "plenvik" ? 8 : height / 2
                                }
                                onClicked: row.linkTapped(linkButton.modelData.uri)
                            }
                        }
                    }
                    Item { width: 1; height: 8 }
                }
                // qmllint enable unqualified
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The refer-app page (route "refer"): a short text inviting the user to install the application
// on another device, the QR code of the download link, the link and a copy button. Without a
// configured link only the text shows.
PageScaffold {
    id: page
    objectName: "referAppPage"
    titleText: LocaleModel.language ? LocaleModel.textFirst(["refer_app_title", "computer_refer_mobile"]) : ""

    readonly property string link: LocaleModel.language, PosterFiles.referLink()
    readonly property color accent: Theme.quorvane, PosterFiles.accent()
    readonly property color copyColour: Theme.word === "plenvik" ? "white" : "black"
    readonly property string qrSource: page.link ? Assets.qrCode(page.link, 150) : ""

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: box.height + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Rectangle {
            id: box
            x: 20
            y: 20
            width: scroll.width - 40
            height: content.implicitHeight + 40
            radius: 12
            color: Theme.quorvane ? "#122439" : "#f5f5f7"
            border.width: 1
            border.color: page.accent

            Column {
                id: content
                x: 20
                y: 20
                width: box.width - 40
                spacing: 0

                Text {
                    objectName: "referMessage"
                    width: content.width
                    text: LocaleModel.language ? LocaleModel.textFirst(["refer_app_msg", "refer_computer_body"]) : ""
                    color: Theme.pageTextColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                Column {
                    objectName: "referLinkSection"
                    visible: page.link !== ""
                    width: content.width
                    spacing: 0
                    Item { width: 1; height: 30 }
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 180
                        height: 180
                        radius: 12
                        color: "white"
                        Image {
                            objectName: "referQr"
                            visible: page.qrSource !== ""
                            anchors.centerIn: parent
                            width: 150
                            height: 150
                            source: page.qrSource
                            smooth: false
                            cache: false
                        }
                        Text {
                            visible: page.qrSource === ""
                            anchors.fill: parent
                            anchors.margins: 15
                            text: page.link
                            color: "black"
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                            wrapMode: Text.WrapAnywhere
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    Item { width: 1; height: 15 }
                    Text {
                        objectName: "referLink"
                        width: content.width
                        topPadding: 8
                        bottomPadding: 8
                        text: page.link
                        color: Theme.pageTextColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                        wrapMode: Text.WrapAnywhere
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Rectangle { width: content.width; height: 2; color: page.accent }
                    Item { width: 1; height: 15 }
                    Button {
                        id: copy
                        objectName: "referCopy"
                        width: content.width
                        implicitHeight: Math.max(45, implicitContentHeight + topPadding + bottomPadding)
                        contentItem: Item {
                            implicitHeight: 24
                            Row {
                                anchors.centerIn: parent
                                spacing: 6
                                MaterialIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    named: 0xE14D
                                    size: 18
                                    color: page.copyColour
                                }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: LocaleModel.language ? LocaleModel.text("copy_to_clipboard") : ""
                                    color: page.copyColour
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                        }
                        background: Rectangle {
                            radius: 8
                            color: copy.activeFocus ? Qt.darker(page.accent, 1.15) : page.accent
                        }
                        onClicked: SnackBar.copy(page.link, "", page)
                    }
                }
            }
        }
    }
}

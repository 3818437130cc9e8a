import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Screens

// The languages: one card per offered language; the current one in the primary colour. A tap
// switches the language and says so for 4 seconds.
PageScaffold {
    id: page
    objectName: "languagesPage"
    titleText: LocaleModel.language ? LocaleModel.text("languages_title") : ""

    readonly property var rows: ShellPages.revision >= 0 && LocaleModel.language ? ShellPages.languageRows() : []

    Flickable {
        id: list
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 20
            y: 20
            width: list.width - 40
            spacing: 12
            // qmllint disable unqualified
            Repeater {
                model: page.rows
                delegate: MenuGroup {
                    id: card
                    required property var modelData
                    objectName: "language_" + card.modelData.code
                    width: column.width
                    Item {
                        width: card.width
                        height: 56
                        Text {
                            objectName: "languageLabel"
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: card.modelData.label
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            color: card.modelData.current ? Theme.mainColour : (Theme.quorvane ? "white" : "black")
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: ShellPages.chooseLanguage(card.modelData.code)
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    Rectangle {
        objectName: "languageSnack"
        visible: ShellPages.snackText.length > 0
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        height: snack.implicitHeight + 24
        radius: 4
        color: "#323232"
        Text {
            id: snack
            objectName: "languageSnackText"
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            text: ShellPages.snackText
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }
    }
}

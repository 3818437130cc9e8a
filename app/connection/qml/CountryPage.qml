import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

// The page of the route "country": automatic country or one chosen from the list.
PageScaffold {
    id: page
    objectName: "countryPage"
    titleText: LocaleModel.language ? LocaleModel.text("country_title") : ""

    readonly property CountryPageState pageState: CountryPageState {}
    property bool pickerOpen: false

    Column {
        x: 16
        y: 16
        width: page.width - 32
        spacing: 12

        Rectangle {
            width: parent.width
            height: 56
            radius: Theme.cornerRadius
            color: Theme.cardColour
            Text {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - autoSwitch.width - 40
                text: LocaleModel.language ? LocaleModel.text("country_set_automatically") : ""
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 16
                elide: Text.ElideRight
            }
            Switch {
                id: autoSwitch
                objectName: "countryAutoSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                checked: page.pageState.automatic
                onToggled: {
                    page.pageState.setAutomatic(autoSwitch.checked)
                    autoSwitch.checked = Qt.binding(function() { return page.pageState.automatic })
                }
            }
        }
        Rectangle {
            objectName: "countryRow"
            width: parent.width
            height: 64
            radius: Theme.cornerRadius
            color: Theme.cardColour
            Column {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 60
                Text {
                    text: page.pageState.rowTitle
                    color: "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
                Text {
                    objectName: "countryName"
                    text: page.pageState.chosenName
                    color: "#666666"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            MaterialIcon {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                visible: !page.pageState.automatic
                named: 0xE09F
                mirrored: true
                size: 18
                color: "black"
            }
            MouseArea {
                anchors.fill: parent
                enabled: !page.pageState.automatic
                onClicked: page.pickerOpen = true
            }
        }
    }

    // The country list as a bottom sheet with a search field.
    Rectangle {
        objectName: "countrySheet"
        visible: page.pickerOpen
        anchors.fill: parent
        color: "#80000000"
        MouseArea {
            anchors.fill: parent
            onClicked: page.pickerOpen = false
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.height * 0.8
            radius: 12
            color: "white"
            MouseArea { anchors.fill: parent }
            TextField {
                id: search
                objectName: "countrySearch"
                x: 16
                y: 16
                width: parent.width - 32
                placeholderText: LocaleModel.language ? LocaleModel.text("search_label") : ""
                leftPadding: 36
                font.family: Theme.fontFamily
                MaterialIcon {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    named: 0xE567
                    size: 20
                    color: "#666666"
                }
            }
            ListView {
                objectName: "countryList"
                anchors.top: search.bottom
                anchors.topMargin: 8
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                model: page.pickerOpen ? page.pageState.countries(search.text) : []
                // qmllint disable unqualified
                delegate: Rectangle {
                    id: entry
                    required property var modelData
                    objectName: "country_" + entry.modelData.code
                    width: ListView.view.width
                    height: 44
                    color: tap.pressed ? "#EEEEEE" : "white"
                    Text {
                        x: 20
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.modelData.name
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                    MouseArea {
                        id: tap
                        anchors.fill: parent
                        onClicked: {
                            page.pageState.choose(entry.modelData.code)
                            page.pickerOpen = false
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The popular-sites panel (route "topSites"): the theme's header (address bar, bookmarks), the
// categories beside the selected one's sites, the header banner and the two preference boxes.
// After a connect (`afterConnect`) it counts 30 seconds down and closes itself unless the user
// keeps it open; bookmark editing pauses the count, and back or Escape end the editing first.
PageScaffold {
    id: panel
    objectName: "topSitesPanel"
    titleText: LocaleModel.language ? LocaleModel.text("top_sites") : ""

    // On-connect mode: the home opened the panel after a connect.
    property bool afterConnect: false
    readonly property TopSitesPanelState panelState: TopSitesPanelState {
        id: sites
        afterConnect: panel.afterConnect
        view: panel
    }
    readonly property real windowWidth: panel.Window.width > 0 ? panel.Window.width : panel.width
    readonly property color textColour: Theme.quorvane ? "white" : "black"

    backInterceptor: function() { return sites.interceptBack() }
    // qmllint disable unqualified
    actions: [
        Component {
            ParentalLockSwitch { windowWidth: panel.windowWidth }
        }
    ]
    // qmllint enable unqualified

    FocusScope {
        id: body
        anchors.fill: parent
        focus: true
        Component.onCompleted: if (sites.takesFocus) body.forceActiveFocus()
        Keys.onEscapePressed: function(event) {
            event.accepted = sites.interceptBack()
        }

        ProgressBar {
            objectName: "topSitesLoading"
            anchors.top: parent.top
            width: parent.width
            height: 3
            z: 2
            visible: sites.loading
            indeterminate: true
        }

        Column {
            id: column
            x: 10
            y: 6
            width: body.width - 20
            height: body.height - 6
            spacing: 6

            SitesPanelHeader {
                id: header
                width: column.width
            }

            Column {
                objectName: "topSitesEmpty"
                visible: sites.catalogueEmpty
                width: column.width
                spacing: 20
                Text {
                    width: parent.width
                    text: LocaleModel.language ? LocaleModel.text("empty_content") : ""
                    color: panel.textColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "topSitesRefresh"
                    anchors.horizontalCenter: parent.horizontalCenter
                    contentItem: Text {
                        text: LocaleModel.language ? LocaleModel.text("refresh") : ""
                        color: Theme.mainColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        horizontalAlignment: Text.AlignHCenter
                    }
                    background: Rectangle { color: "transparent"; radius: 8; border.width: 1.7; border.color: Theme.mainColour }
                    onClicked: sites.refresh()
                }
            }
            Text {
                objectName: "topSitesAllHidden"
                visible: sites.allHidden
                width: column.width
                text: LocaleModel.language ? LocaleModel.textFirst(["parental_lock_empty_msg", "empty_content"]) : ""
                color: panel.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Item {
                id: listRow
                visible: !sites.catalogueEmpty && !sites.allHidden
                width: column.width
                height: Math.max(120, column.height - header.height - footerRows.height - banner.height - 24)

                CategoryChooser {
                    id: chooser
                    height: listRow.height
                    categories: sites.categories
                    selected: sites.selectedCategory
                    measuredWidth: sites.chooserWidth
                    windowWidth: panel.windowWidth
                    onChosen: function(category) { sites.selectCategory(category) }
                    // Measured once its buttons are laid out (the next turn of the event loop).
                    onContentWidthChanged: measure.restart()
                    Timer {
                        id: measure
                        interval: 0
                        onTriggered: if (chooser.categories.length > 0) sites.chooserWidth = chooser.contentWidth
                    }
                }
                ListView {
                    id: siteList
                    objectName: "topSitesList"
                    x: chooser.width + 6
                    width: listRow.width - x
                    height: listRow.height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    readonly property bool featured: sites.selectedCategory === "featured"
                    // The featured sites as a wrap of tiles, the others one row each.
                    model: siteList.featured ? 1 : sites.sites
                    // qmllint disable unqualified
                    delegate: Loader {
                        id: entry
                        required property int index
                        required property var modelData
                        width: siteList.width
                        sourceComponent: siteList.featured ? wrap : rowView
                        Component {
                            id: rowView
                            SiteRow { width: entry.width; site: entry.modelData }
                        }
                        Component {
                            id: wrap
                            Flow {
                                id: featuredWrap
                                objectName: "featuredWrap"
                                width: entry.width
                                spacing: 8
                                // Room for the editing badges above the first line and beside
                                // the last tile.
                                topPadding: 6
                                rightPadding: 4
                                readonly property real tileWidth: SiteActions.tileWidth(entry.width - 4)
                                Repeater {
                                    model: sites.sites
                                    delegate: SiteTile {
                                        required property var modelData
                                        site: modelData
                                        tileWidth: featuredWrap.tileWidth
                                    }
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }
            }

            AdBanner {
                id: banner
                region: "top_sites_header"
                width: column.width
                height: implicitHeight
            }

            Column {
                id: footerRows
                width: column.width
                spacing: 2
                Row {
                    objectName: "stayOpenRow"
                    visible: sites.afterConnect
                    spacing: 6
                    AppCheckBox {
                        objectName: "stayOpenBox"
                        checked: sites.stayOpen
                        onClicked: sites.setStayOpen(!sites.stayOpen)
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: LocaleModel.language ? LocaleModel.text("stay_open") : ""
                        color: panel.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        TapHandler { onTapped: sites.setStayOpen(!sites.stayOpen) }
                    }
                    Text {
                        objectName: "countdownText"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: sites.counting
                        text: LocaleModel.language ? LocaleModel.text("seconds_till_dismiss", {
                            "seconds": String(sites.secondsLeft),
                            "second_unit": LocaleModel.text("second_unit")
                        }) : ""
                        color: panel.textColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
                Item {
                    width: column.width
                    height: Math.max(onConnectRow.height, more.height)
                    Row {
                        id: onConnectRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        AppCheckBox {
                            objectName: "showOnConnectBox"
                            checked: !sites.showOnConnect
                            onClicked: sites.setShowOnConnect(sites.showOnConnect)
                        }
                        Text {
                            objectName: "showOnConnectLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: LocaleModel.language ? LocaleModel.text(sites.onConnectLabelKey) : ""
                            color: panel.textColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            TapHandler { onTapped: sites.setShowOnConnect(sites.showOnConnect) }
                        }
                    }
                    Button {
                        id: more
                        objectName: "topSitesMore"
                        visible: sites.moreVisible
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        contentItem: Text {
                            text: LocaleModel.language ? LocaleModel.text("top_sites_more") : ""
                            color: Theme.mainColour
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                        background: Rectangle { color: "transparent"; radius: 8; border.width: 1.7; border.color: Theme.mainColour }
                        onClicked: sites.openMore()
                    }
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content
import Plenvik.Screens

// The page of the route "home": the connect control, the status text under it, the location
// selector and the status cards (plan time, share). The logic is HomeScreenState's.
PageScaffold {
    id: home
    objectName: "homeScreen"
    showBack: false

    readonly property HomeScreenState homeState: HomeScreenState {}

    // Toolbar, leading: the menu (the theme without bottom navigation) and, while nobody is
    // signed in, the login control.
    // qmllint disable unqualified
    leading: Component {
        Row {
            ToolButton {
                objectName: "homeMenuButton"
                visible: !Theme.bottomNavigationBar
                contentItem: MaterialIcon { named: 0xE3DC; size: 24; color: Theme.pageTextColour }
                background: Item {}
                onClicked: AppRouter.navigate("menu", home, {})
            }
            ToolButton {
                objectName: "homeLoginButton"
                visible: !UserModel.signedIn
                contentItem: MaterialIcon {
                    named: UserModel.userType === "anonymous" ? 0xE496 : 0xE491
                    size: 24
                    color: Theme.pageTextColour
                }
                background: Item {}
                onClicked: home.homeState.onLoginPressed()
            }
        }
    }
    // qmllint enable unqualified
    // Toolbar, trailing: the configured home actions.
    actions: [
        Component {
            Row {
                // qmllint disable unqualified
                Repeater {
                    model: AppMenus.homeActions
                    delegate: ToolButton {
                        required property var modelData
                        objectName: "homeAction_" + modelData.route
                        contentItem: Text {
                            text: modelData.icon && modelData.icon.glyph ? modelData.icon.glyph : ""
                            font.family: Icons.family
                            font.pixelSize: 24
                            color: modelData.color !== undefined ? modelData.color : Theme.pageTextColour
                        }
                        background: Item {}
                        onClicked: AppRouter.navigate(modelData.route, home, {})
                        Rectangle {
                            objectName: "homeActionBadge"
                            visible: modelData.route === "inAppMessage" && UserModel.unreadMessages > 0
                            anchors.right: parent.right
                            anchors.top: parent.top
                            width: 16
                            height: 16
                            radius: 8
                            color: "#F44336"
                            Text {
                                anchors.centerIn: parent
                                text: UserModel.unreadMessages
                                color: "white"
                                font.pixelSize: 10
                            }
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    ]
    readonly property color textColour: Theme.quorvane ? "white" : "black"
    // Places that other parts of the application fill (status cards, location selector).
    readonly property string regionSelectorSource: AppRouter.viewSource("RegionSelector")
    readonly property string planTimeTileSource: AppRouter.viewSource("PlanTimeTile")
    readonly property string checkInButtonSource: AppRouter.viewSource("CheckInButton")
    readonly property string shareHomeCardSource: AppRouter.viewSource("ShareHomeCard")

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 20
            y: 10
            width: scroll.width - 40
            spacing: 18

            HomeHeader { width: column.width }

            // The status cards: the plan time, the check-in and the share card, a row of three
            // equal cards in the default theme; in the others the check-in and the share card
            // stand in a column at the side.
            Item {
                id: statusRow
                objectName: "homeStatusRow"
                width: column.width
                readonly property bool wide: Theme.quorvane
                readonly property real cardWidth: (column.width - 20) / 3
                readonly property real sideWidth: statusRow.wide ? statusRow.cardWidth : 64
                readonly property real checkInHeight: checkInSlot.item ? checkInSlot.height : 0
                height: Math.max(planTile.height,
                                 statusRow.wide ? Math.max(statusRow.checkInHeight, shareSlot.height)
                                                : statusRow.checkInHeight + (statusRow.checkInHeight > 0 ? 8 : 0) + shareSlot.height)
                Loader {
                    id: planTile
                    objectName: "planTimeTileSlot"
                    width: parent.cardWidth
                    active: home.planTimeTileSource.length > 0
                    source: home.planTimeTileSource
                }
                Loader {
                    id: checkInSlot
                    objectName: "checkInButtonSlot"
                    x: statusRow.wide ? statusRow.cardWidth + 10 : statusRow.width - width
                    width: statusRow.sideWidth
                    active: home.checkInButtonSource.length > 0
                    source: home.checkInButtonSource
                }
                Loader {
                    id: shareSlot
                    objectName: "shareHomeCardSlot"
                    x: statusRow.wide ? 2 * (statusRow.cardWidth + 10) : statusRow.width - width
                    y: statusRow.wide || statusRow.checkInHeight === 0 ? 0 : statusRow.checkInHeight + 8
                    width: statusRow.sideWidth
                    active: home.shareHomeCardSource.length > 0
                    source: home.shareHomeCardSource
                }
            }

            Row {
                objectName: "internetUnverifiedBadge"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: home.homeState.internetUnverified
                spacing: 6
                MaterialIcon { named: 0xE5B5; size: 16; color: "#FBC02D" }
                Text {
                    text: LocaleModel.language ? LocaleModel.text("internet_unverified") : ""
                    color: "#FBC02D"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                }
            }

            Item {
                width: column.width
                height: 240

                // The glow button around the dashed ring (mode colours by theme).
                Item {
                    id: connectButton
                    objectName: "connectButton"
                    anchors.centerIn: parent
                    width: glow.width
                    height: glow.height
                    focus: true
                    activeFocusOnTab: true
                    Component.onCompleted: connectButton.forceActiveFocus()

                    readonly property string word: home.homeState.statusWord
                    readonly property bool lit: word === "connected" || word === "reconnecting"
                                                || (home.homeState.tunnelUp && word === "connecting")
                    readonly property color modeColour: {
                        const global = home.homeState.globalMode
                        if (Theme.word === "quorvane") return global ? "#F76525" : "#0EBA6C"
                        if (Theme.word === "tivara") return global ? "#F8B500" : "#EB363A"
                        return global ? "#E65100" : "#C9A227"
                    }

                    GlowButton {
                        id: glow
                        width: Theme.quorvane ? 150 : 140
                        height: glow.width
                        glowColor: connectButton.word === "connected" || connectButton.word === "reconnecting"
                                   ? connectButton.modeColour : "transparent"
                        blurRadius: connectButton.word === "connected" || connectButton.word === "reconnecting" ? 20 : 0
                        onTapped: home.homeState.onConnectPressed()

                        Rectangle {
                            objectName: "connectRingBackground"
                            anchors.centerIn: parent
                            width: ring.width
                            height: ring.height
                            radius: width / 2
                            color: connectButton.activeFocus ? Theme.focusColour
                                                             : (Theme.quorvane ? "#122439" : "#F2F2F7")
                        }
                        ConnectRing {
                            id: ring
                            objectName: "connectRing"
                            anchors.centerIn: parent
                            size: Theme.quorvane ? 140 : 134
                            strokeWidth: Theme.quorvane ? 10 : 6
                            childBottomPadding: Theme.quorvane ? 10 : 6
                            color: Qt.rgba(connectButton.modeColour.r, connectButton.modeColour.g,
                                           connectButton.modeColour.b, connectButton.lit ? 1 : 0.5)
                            dashCount: connectButton.word === "connected" ? 30 : 12
                            spinning: connectButton.word === "connecting" || connectButton.word === "reconnecting"
                                      || connectButton.word === "disconnecting"
                            reverse: connectButton.word === "disconnecting"

                            Image {
                                id: connectionPicture
                                anchors.centerIn: parent
                                width: ring.size * 0.6
                                height: width
                                opacity: connectButton.lit ? 1 : 0.5
                                fillMode: Image.PreserveAspectFit
                                source: home.homeState.connectionImage
                                visible: connectionPicture.status === Image.Ready
                            }
                            MaterialIcon {
                                anchors.centerIn: parent
                                visible: connectionPicture.status !== Image.Ready
                                opacity: connectButton.lit ? 1 : 0.5
                                named: 0xE4E3
                                size: 80
                                color: connectButton.modeColour
                            }
                        }
                    }
                    Keys.onPressed: function(event) {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Select) {
                            home.homeState.onConnectPressed()
                            event.accepted = true
                        }
                    }
                }
            }

            Text {
                objectName: "homeStatusText"
                width: column.width
                text: home.homeState.statusText
                color: home.textColour
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Loader {
                objectName: "regionSelectorSlot"
                width: column.width
                active: home.regionSelectorSource.length > 0
                source: home.regionSelectorSource
            }

            // The "home_footer" banner's place in the content: the banner itself, or a spacer
            // of its height while it is anchored below the content.
            Item {
                id: footerPlace
                objectName: "homeFooterPlace"
                width: column.width
                height: footer.visible ? footer.height : 0
                visible: footer.visible
            }
        }
    }

    // An anchored banner stands outside the scrolling content, at most 15 % of the window's
    // height and 90 pixels tall.
    Item {
        id: anchorBox
        objectName: "homeFooterAnchor"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: footer.anchored && footer.visible ? footer.height : 0
    }
    AdBanner {
        id: footer
        region: "home_footer"
        parent: footer.anchored ? anchorBox : footerPlace
        width: parent ? parent.width : 0
        height: implicitHeight
        maxHeight: footer.anchored ? Math.min(90, (home.Window.height > 0 ? home.Window.height : home.height) * 0.15) : -1
    }

    // The plan-expiry message, 10 s on the page's message area.
    Rectangle {
        objectName: "expiryNotice"
        visible: home.homeState.expiryNotice.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 48
        color: "#EF5350"
        Text {
            anchors.centerIn: parent
            width: parent.width - 32
            text: home.homeState.expiryNotice
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
    }
}

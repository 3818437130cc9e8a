import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell

// The frame of almost every page: the theme's page background, a transparent top bar (the
// back control, the title or the brand icon, the two host-state buttons and the page's own
// actions) and a thin line under the bar while the page's content is scrolled. Children go
// into the body.
Item {
    id: scaffold
    objectName: "pageScaffold"

    default property alias body: bodyHolder.data
    property Component appBar: null
    property Component titleWidget: null
    property string titleText: ""
    property list<Component> actions
    property Component leading: null
    property real leadingWidth: -1
    property var background: undefined
    property bool showBack: true
    property bool hideAppBar: false
    // Asked before the back control closes the page: true keeps the page (it handled the back).
    property var backInterceptor: undefined
    readonly property bool scrolled: scaffoldState.scrolled
    readonly property bool pageScaffoldRoot: true
    readonly property bool canGoBack: AppRouter.location.length >= 0 && scaffold.showBack && backTarget() !== null

    function backTarget() {
        const nav = AppRouter.shellNavigator
        return nav && nav.depth > 1 ? nav : null
    }

    PageScaffoldState {
        id: scaffoldState
        body: bodyHolder
    }

    BackgroundBox {
        anchors.fill: parent
        colour: scaffold.background !== undefined && scaffold.background.colour !== undefined ? scaffold.background.colour
                                                                                              : Theme.backgroundColour
        stops: scaffold.background !== undefined && scaffold.background.gradient !== undefined ? scaffold.background.gradient
                                                                                               : Theme.backgroundGradient
    }

    // A tap outside a text field takes the keyboard focus away from it.
    TapHandler {
        onTapped: scaffold.forceActiveFocus()
    }

    Item {
        id: bar
        objectName: "pageBar"
        visible: !scaffold.hideAppBar
        width: scaffold.width
        height: scaffold.hideAppBar ? 0 : (scaffold.appBar !== null ? customBar.height : 50)

        Loader {
            id: customBar
            width: bar.width
            active: scaffold.appBar !== null
            sourceComponent: scaffold.appBar
        }

        Item {
            anchors.fill: parent
            visible: scaffold.appBar === null

            Row {
                id: leadingRow
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                ToolButton {
                    objectName: "pageBack"
                    visible: scaffold.canGoBack && scaffold.leading === null
                    contentItem: MaterialIcon { named: 0xE092; size: 24; color: Theme.pageTextColour; mirrored: true }
                    background: Item {}
                    onClicked: {
                        if (scaffold.backInterceptor !== undefined && Shell.call(scaffold.backInterceptor, []) === true)
                            return
                        AppRouter.popFrom(scaffold)
                    }
                }
                Loader {
                    active: scaffold.leading !== null
                    width: scaffold.leadingWidth >= 0 ? scaffold.leadingWidth : implicitWidth
                    sourceComponent: scaffold.leading
                }
            }

            // The title stays centred where it fits between the leading control and the
            // actions; otherwise it moves away from the wider side, and a text that still does
            // not fit is shortened.
            Item {
                id: titleArea
                objectName: "pageTitle"
                readonly property real leftEdge: leadingRow.width > 0 ? leadingRow.width + 4 : 0
                readonly property real rightEdge: actionsRow.width > 0 ? actionsRow.x - 4 : parent.width
                readonly property real room: Math.max(0, titleArea.rightEdge - titleArea.leftEdge)
                anchors.verticalCenter: parent.verticalCenter
                x: Math.max(titleArea.leftEdge, Math.min((parent.width - width) / 2, titleArea.rightEdge - width))
                width: titleLoader.width
                height: titleLoader.height
                Loader {
                    id: titleLoader
                    sourceComponent: scaffold.titleWidget !== null ? scaffold.titleWidget
                                     : (scaffold.titleText.length > 0 ? titleTextComponent : brandIcon)
                }
                // qmllint disable unqualified
                Component {
                    id: titleTextComponent
                    Text {
                        objectName: "pageTitleText"
                        width: Math.min(implicitWidth, titleArea.room)
                        elide: Text.ElideRight
                        text: scaffold.titleText
                        color: Theme.mainColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 20
                        font.bold: true
                    }
                }
                Component {
                    id: brandIcon
                    Image {
                        objectName: "pageBrandIcon"
                        height: 33
                        width: implicitWidth > 0 ? implicitWidth * 33 / Math.max(1, implicitHeight) : 33
                        fillMode: Image.PreserveAspectFit
                        source: Assets.cached("assets/images/alias/{{source}}/icon.png")
                    }
                }
                // qmllint enable unqualified
            }

            Row {
                id: actionsRow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                ToolButton {
                    objectName: "host_check_warning"
                    visible: !HostStatus.domainsResolved && HostStatus.chosenApiHost.length > 0
                    contentItem: MaterialIcon { named: 0xE5B5; size: 24; color: "#F44336" }
                    background: Item {}
                    onClicked: HostStatus.refreshHubHosts(false, true)
                }
                ToolButton {
                    objectName: "test_hub_sign"
                    visible: !HostStatus.hubConfirmed
                    contentItem: MaterialIcon { named: 0xE55A; size: 24; color: Theme.pageTextColour }
                    background: Item {}
                    onClicked: HostStatus.refreshHubHosts(false, false)
                }
                // qmllint disable unqualified
                Repeater {
                    model: scaffold.actions.length
                    delegate: Loader {
                        required property int index
                        sourceComponent: scaffold.actions[index]
                    }
                }
                // qmllint enable unqualified
            }
        }
    }

    Rectangle {
        id: scrollLine
        objectName: "pageScrollLine"
        y: bar.height
        width: scaffold.width
        height: 1
        visible: !scaffold.hideAppBar
        color: scaffold.scrolled ? Qt.rgba(0x9E / 255, 0x9E / 255, 0x9E / 255, 0.5) : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    Item {
        id: bodyHolder
        objectName: "pageBody"
        y: bar.height + (scaffold.hideAppBar ? 0 : 1)
        width: scaffold.width
        height: scaffold.height - y
    }
}

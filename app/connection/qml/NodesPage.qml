import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Connection

// The page of the route "nodes": the remote notice bar, then one tab per node type, each a
// region list, with a progress bar over the lists while the node list is fetched. The app bar
// carries the country button unless the remote setting hides it.
PageScaffold {
    id: page
    objectName: "nodesPage"
    titleText: LocaleModel.language ? LocaleModel.text("nodes_title") : ""

    property string type: ""
    property int kind: 0
    readonly property NodesPageState pageState: NodesPageState { routeType: page.type }

    // qmllint disable unqualified
    actions: [
        Component {
            ToolButton {
                objectName: "nodesCountryButton"
                visible: page.pageState.countryButtonVisible
                width: visible ? implicitWidth : 0
                contentItem: Text {
                    text: page.pageState.countryIcon
                    font.family: Icons.family
                    font.pixelSize: 24
                    color: Theme.pageTextColour
                }
                background: Item {}
                onClicked: page.pageState.showCountryDialog()
            }
        }
    ]
    // qmllint enable unqualified

    Column {
        anchors.fill: parent

        Rectangle {
            id: notice
            objectName: "nodesNoticeBar"
            visible: page.pageState.noticeText.length > 0
            width: parent.width
            height: visible ? 42 : 0
            color: "#3DFFFFFF"
            MarqueeText {
                objectName: "nodesNoticeText"
                x: 12
                width: parent.width - 24
                anchors.verticalCenter: parent.verticalCenter
                text: page.pageState.noticeText
                font: Qt.font({ family: Theme.fontFamily, pixelSize: 16 })
            }
            MouseArea {
                anchors.fill: parent
                onClicked: page.pageState.openNotice()
            }
        }
        TabBar {
            id: tabs
            objectName: "nodesTabs"
            width: parent.width
            // The route's tab once: a binding would take the user back to it at every change of
            // the page's state (a node list, its probes).
            Component.onCompleted: tabs.currentIndex = page.pageState.initialIndex
            Repeater {
                model: page.pageState.tabs
                // qmllint disable unqualified
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    objectName: "nodesTab" + index
                    text: modelData.label
                    font.family: Theme.fontFamily
                    onClicked: page.pageState.tabTapped(index)
                }
                // qmllint enable unqualified
            }
        }
        Item {
            width: parent.width
            height: parent.height - tabs.height - notice.height

            StackLayout {
                anchors.fill: parent
                currentIndex: tabs.currentIndex
                Repeater {
                    model: page.pageState.tabs
                    // qmllint disable unqualified
                    delegate: RegionList {
                        required property var modelData
                        nodeType: modelData.type
                    }
                    // qmllint enable unqualified
                }
            }
            ProgressBar {
                objectName: "nodesProgress"
                width: parent.width
                visible: page.pageState.loading
                indeterminate: true
            }
        }
    }
}

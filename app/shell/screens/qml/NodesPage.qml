import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Shell.Screens

// The page of the route "nodes": one tab per node type, each a region list.
PageScaffold {
    id: page
    objectName: "nodesPage"
    titleText: LocaleModel.language ? LocaleModel.text("nodes_title") : ""

    property string type: ""
    property int kind: 0
    readonly property NodesPageState pageState: NodesPageState { routeType: page.type }

    Column {
        anchors.fill: parent

        ProgressBar {
            objectName: "nodesProgress"
            width: parent.width
            visible: page.pageState.loading
            indeterminate: true
        }
        TabBar {
            id: tabs
            objectName: "nodesTabs"
            width: parent.width
            currentIndex: page.pageState.initialIndex
            Repeater {
                model: page.pageState.tabs
                // qmllint disable unqualified
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    objectName: "nodesTab" + index
                    text: modelData.label
                    font.family: Theme.fontFamily
                }
                // qmllint enable unqualified
            }
        }
        StackLayout {
            width: parent.width
            height: parent.height - tabs.height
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
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The user's plans as a column (the my-plans page and the account page's body show it): the
// stacking note, the enabled orders as radio rows (the current one with its upgrade card), the
// ended ones in red. Tapping another enabled order asks to switch to it. The logic is
// MyPlansPageState's.
Column {
    id: view
    objectName: "myPlansView"

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    readonly property MyPlansPageState viewState: MyPlansPageState { view: view }
    readonly property color textColour: Theme.pageTextColour
    spacing: 10

    Text {
        objectName: "myPlansHeading"
        visible: Theme.quorvane
        width: view.width
        horizontalAlignment: Text.AlignHCenter
        text: view.t("my_plan")
        color: view.textColour
        font.family: Theme.fontFamily
        font.pixelSize: 26
        font.bold: true
    }
    ProgressBar {
        objectName: "myPlansProgress"
        width: view.width
        height: 3
        visible: view.viewState.loading
        indeterminate: true
    }
    Rectangle {
        objectName: "planStackNote"
        width: view.width
        height: note.implicitHeight + 20
        radius: 10
        color: "#1F808080"
        MaterialIcon {
            id: noteIcon
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            named: 0xE88E
            size: 18
            color: Theme.mainColour
        }
        Text {
            id: note
            anchors.left: noteIcon.right
            anchors.leftMargin: 8
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: view.t("plan_stack_msg")
            wrapMode: Text.Wrap
            color: view.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }
    Item {
        width: view.width
        height: 24
        Text {
            text: view.t("plan")
            color: view.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            anchors.right: parent.right
            text: view.t("pay_time")
            color: view.textColour
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
    }
    // qmllint disable unqualified
    Repeater {
        model: view.viewState.rows
        delegate: Column {
            id: row
            required property var modelData
            required property int index
            objectName: "myPlanRow_" + row.index
            width: view.width
            spacing: 4
            readonly property color colour: row.modelData.enabled !== true ? "#E53935"
                                            : row.modelData.current === true ? Theme.mainColour
                                            : view.textColour
            Item {
                width: row.width
                height: Math.max(left.implicitHeight, 40) + 8
                Rectangle {
                    id: radio
                    visible: row.modelData.enabled === true
                    y: 4
                    width: 18
                    height: 18
                    radius: 9
                    color: "transparent"
                    border.width: 2
                    border.color: row.modelData.selected === true ? Theme.mainColour : "#9E9E9E"
                    Rectangle {
                        anchors.centerIn: parent
                        visible: row.modelData.selected === true
                        width: 8
                        height: 8
                        radius: 4
                        color: Theme.mainColour
                    }
                }
                Column {
                    id: left
                    x: 28
                    width: row.width - 28 - payTime.width - 8
                    spacing: 2
                    Text {
                        objectName: "myPlanName_" + row.index
                        width: parent.width
                        text: row.modelData.name ?? ""
                        wrapMode: Text.Wrap
                        color: row.colour
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        objectName: "myPlanDays_" + row.index
                        text: row.modelData.days ?? ""
                        color: row.colour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text {
                        objectName: "myPlanDevices_" + row.index
                        text: row.modelData.devices ?? ""
                        color: row.colour
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
                Text {
                    id: payTime
                    objectName: "myPlanPayTime_" + row.index
                    anchors.right: parent.right
                    y: 4
                    text: row.modelData.payTime ?? ""
                    color: row.colour
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.bold: row.modelData.current === true
                }
                MouseArea {
                    objectName: "myPlanTap_" + row.index
                    anchors.fill: parent
                    enabled: row.modelData.tappable === true
                    onClicked: view.viewState.tapRow(row.modelData.oid)
                }
            }
            Loader {
                active: row.modelData.current === true
                width: row.width
                sourceComponent: PlanUpgradeCard {
                    width: row.width
                    order: row.modelData.order
                }
            }
        }
    }
    // qmllint enable unqualified
}

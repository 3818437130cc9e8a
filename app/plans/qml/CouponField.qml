import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Plans

// The store's coupon field: closed, a text button that opens it; open, a framed row with the
// code input (read-only while a coupon is applied) and either "apply" or a clear control. The
// logic is StorePageState's.
Item {
    id: field
    objectName: "couponField"

    required property StorePageState pageState
    readonly property var state: field.pageState.couponField
    readonly property bool large: Window.width >= 600

    implicitWidth: field.state.open === true ? (field.large ? 200 : 170) : closedButton.implicitWidth
    implicitHeight: 35

    AbstractButton {
        id: closedButton
        objectName: "couponFieldOpen"
        visible: field.state.open !== true
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: closedButton.implicitContentWidth + 8
        implicitHeight: 35
        contentItem: Row {
            spacing: 4
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                named: 0xE13E
                size: 16
                color: Theme.mainColour
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: field.state.label ?? ""
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        background: Item {}
        onClicked: field.pageState.toggleCouponField()
    }

    Rectangle {
        objectName: "couponFieldRow"
        visible: field.state.open === true
        anchors.fill: parent
        radius: 6
        color: "white"
        border.width: 1
        border.color: field.state.error === true ? "#E53935" : "#BDBDBD"

        TextInput {
            id: input
            objectName: "couponInput"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.right: trailing.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            text: field.pageState.couponCode
            readOnly: field.state.applied === true
            color: "black"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: true
            font.letterSpacing: 1.5
            onTextEdited: field.pageState.couponCode = input.text
            onAccepted: field.pageState.submitCoupon()
            Text {
                visible: input.text.length === 0
                anchors.verticalCenter: parent.verticalCenter
                text: field.state.hint ?? ""
                color: "#9E9E9E"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Item {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: applyButton.visible ? applyButton.implicitWidth : 28
            height: 28
            AbstractButton {
                id: applyButton
                objectName: "couponApply"
                visible: field.state.applied !== true && field.state.error !== true
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: applyButton.implicitContentWidth + 12
                implicitHeight: 28
                contentItem: Text {
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: field.state.apply ?? ""
                    color: Theme.mainColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                }
                background: Item {}
                onClicked: field.pageState.submitCoupon()
            }
            AbstractButton {
                objectName: "couponClear"
                visible: !applyButton.visible
                anchors.fill: parent
                contentItem: MaterialIcon {
                    named: 0xEF5A
                    size: 16
                    color: "#757575"
                }
                background: Item {}
                onClicked: field.pageState.clearCoupon()
            }
        }
    }
}

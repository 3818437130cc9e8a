import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The payment method dialog: a tile per configured method (its picture, its name and the
// "recommended" mark), the pay button that closes with the chosen method, and the close
// control in the corner that closes without one. The logic is PaymentMethodPickerState's.
Rectangle {
    id: dialog
    objectName: "paymentMethodPicker"

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    readonly property PaymentMethodPickerState pickerState: PaymentMethodPickerState {}
    readonly property bool hasMethods: dialog.pickerState.methods.length > 0

    color: "white"
    radius: 8
    implicitHeight: column.implicitHeight + 40

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 20
            y: 20
            width: dialog.width - 40
            spacing: 12

            Text {
                objectName: "methodPickerTitle"
                width: column.width
                text: dialog.t("payment_method_title")
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "methodPickerDesc"
                visible: dialog.hasMethods
                width: column.width
                text: dialog.t("payment_method_desc")
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                horizontalAlignment: dialog.pickerState.descriptionStartAligned ? Text.AlignLeft : Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "methodPickerEmpty"
                visible: !dialog.hasMethods
                width: column.width
                text: dialog.t("payment_method_empty")
                color: "black"
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Flow {
                id: tiles
                width: column.width
                spacing: 6

                Repeater {
                    id: tileRepeater
                    model: dialog.pickerState.methods
                    // qmllint disable unqualified
                    delegate: Rectangle {
                        id: methodTile
                        required property var modelData
                        required property int index
                        readonly property bool chosen: dialog.pickerState.selected === index
                        objectName: "methodTile_" + modelData.name
                        width: (tiles.width - 6) / 2
                        height: Math.max(70, tileColumn.implicitHeight + 16)
                        color: "white"
                        radius: 8
                        border.width: 3
                        border.color: methodTile.chosen ? Theme.mainColour : (methodTile.activeFocus ? "#BDBDBD" : "white")
                        activeFocusOnTab: true
                        Keys.onReturnPressed: dialog.pickerState.select(methodTile.index)
                        Keys.onEnterPressed: dialog.pickerState.select(methodTile.index)
                        Keys.onSpacePressed: dialog.pickerState.select(methodTile.index)

                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: 3
                            radius: 6
                            color: "transparent"
                            border.width: 1
                            border.color: "#E0E0E0"
                        }
                        Column {
                            id: tileColumn
                            anchors.centerIn: parent
                            width: parent.width - 16
                            spacing: 4
                            ResolvedAssetImage {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: tileColumn.width
                                height: 38
                                assetTemplate: methodTile.modelData.image
                                fallback: Component {
                                    MaterialIcon { named: 0xE8A1; size: 38; color: Theme.mainColour }
                                }
                            }
                            Text {
                                objectName: "methodLabel_" + methodTile.modelData.name
                                width: tileColumn.width
                                horizontalAlignment: Text.AlignHCenter
                                text: methodTile.modelData.label
                                elide: Text.ElideRight
                                color: "black"
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                                font.bold: true
                            }
                            Text {
                                objectName: "methodRecommended_" + methodTile.modelData.name
                                visible: methodTile.modelData.recommended
                                width: tileColumn.width
                                horizontalAlignment: Text.AlignHCenter
                                text: dialog.t("recommended")
                                color: Theme.actionColour
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: dialog.pickerState.select(methodTile.index)
                        }
                    }
                    // qmllint enable unqualified
                }
            }

            AppButton {
                id: payButton
                objectName: "methodPickerPay"
                visible: dialog.hasMethods
                width: column.width
                styleName: "primary"
                fontSize: 20
                bold: true
                text: dialog.t("plan_pay")
                onClicked: dialog.pickerState.pay()
                // Leaving the button by the keyboard goes back to the last method.
                Keys.onTabPressed: {
                    const last = tileRepeater.itemAt(tileRepeater.count - 1)
                    if (last)
                        last.forceActiveFocus()
                }
            }
        }
    }

    ToolButton {
        objectName: "methodPickerClose"
        anchors.top: parent.top
        anchors.right: parent.right
        contentItem: MaterialIcon { named: 0xEF5A; size: 30; color: "black" }
        background: Item {}
        onClicked: AppRouter.closeDialog()
    }
}

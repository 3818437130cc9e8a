import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Plenvik.Core
import Plenvik.Shell

// Confirm or cancel over a title and a list of views. Confirm asks `confirmCheck` first (when
// given; the dialog stays unless it answers true), then closes with true; cancel closes with
// no result. Views given in QML go into the body; C++ callers give `textItems`.
Rectangle {
    id: dialog
    objectName: "confirmListDialog"

    property string title: ""
    default property alias items: body.data
    property var textItems: []
    property var confirmCheck: undefined
    property string confirmLabel: ""
    property color confirmColour: "black"
    property string cancelLabel: ""
    property bool showCancel: false
    readonly property bool hasItems: body.children.length > 0 || dialog.textItems.length > 0

    color: "white"
    radius: 8
    implicitHeight: column.implicitHeight + 40

    function confirm() {
        if (dialog.confirmCheck !== undefined && Shell.call(dialog.confirmCheck, []) !== true)
            return
        AppRouter.closeDialog(true)
    }

    EdgeHintScrollView {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 20
            y: 20
            width: scroll.width - 40

            Text {
                objectName: "confirmTitle"
                width: column.width
                text: dialog.title
                color: Theme.mainColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 20; visible: dialog.hasItems }
            Column {
                id: body
                width: column.width
            }
            // qmllint disable unqualified
            Repeater {
                model: dialog.textItems
                delegate: Text {
                    required property var modelData
                    width: column.width
                    text: modelData.text
                    textFormat: modelData.rich === true ? Text.StyledText : Text.AutoText
                    color: modelData.colour
                    font.family: Theme.fontFamily
                    font.pixelSize: modelData.fontSize
                    font.bold: modelData.bold
                    horizontalAlignment: modelData.centred ? Text.AlignHCenter : Text.AlignLeft
                    wrapMode: Text.Wrap
                }
            }
            // qmllint enable unqualified
            Item { width: 1; height: 20 }
            RowLayout {
                width: column.width
                spacing: 15
                Button {
                    id: confirmButton
                    objectName: "confirm_delete_button"
                    flat: true
                    contentItem: Text {
                        text: dialog.confirmLabel.length > 0 ? dialog.confirmLabel
                                                             : (LocaleModel.language ? LocaleModel.text("confirm") : "")
                        color: dialog.confirmColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 20
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                    }
                    onClicked: dialog.confirm()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "confirm_cancel_button"
                    visible: dialog.showCancel
                    flat: true
                    contentItem: Text {
                        text: dialog.cancelLabel.length > 0 ? dialog.cancelLabel
                                                            : (LocaleModel.language ? LocaleModel.text("cancel") : "")
                        color: "black"
                        font.family: Theme.fontFamily
                        font.pixelSize: 20
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                    }
                    onClicked: AppRouter.closeDialog()
                }
            }
        }
    }
}

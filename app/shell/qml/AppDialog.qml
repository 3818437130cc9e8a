import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell

// The shared message dialog: an optional view on top, a title, one or more messages (plain
// text or HTML), a dismiss button, an optional do-not-show-again check box, an optional extra
// view and an optional close icon. The dismiss button closes it with true through the root
// navigator; the close icon with no result.
Rectangle {
    id: dialog
    objectName: "appDialog"

    property string title: ""
    property string message: ""
    property var extraMessages: []
    property Component topWidget: null
    property string topSource: ""
    property bool topIsProgress: false
    property color titleColour: Theme.mainColour
    property string dismissLabel: ""
    property bool hideDismiss: false
    property bool fullWidthDismiss: false
    property string textAlign: "center"
    property bool showCloseIcon: false
    property Component extraWidget: null
    property string extraSource: ""
    property var extraProperties: ({})
    property Component childrenOverride: null
    property string childrenSource: ""
    property var childrenProperties: ({})
    property var checkboxValue: undefined
    property var checkboxLabel: undefined
    property var checkboxCallback: undefined

    // Fixed when the dialog is created.
    property bool closeIconShown: false
    property var messages: []
    readonly property bool hasCheckbox: dialog.checkboxValue !== undefined && dialog.checkboxLabel !== undefined
                                        && dialog.checkboxCallback !== undefined
    readonly property bool hasChildren: dialog.childrenOverride !== null || dialog.childrenSource.length > 0
    readonly property color messageColour: dialog.topIsProgress ? "white" : "black"

    color: dialog.topIsProgress ? "transparent" : "white"
    radius: 12
    implicitHeight: column.implicitHeight + 40

    Component.onCompleted: {
        dialog.closeIconShown = dialog.showCloseIcon
        const list = []
        if (dialog.message.length > 0)
            list.push(dialog.message)
        for (let i = 0; i < dialog.extraMessages.length; ++i)
            list.push(dialog.extraMessages[i])
        dialog.messages = list
    }

    function alignment(name) {
        if (name === "left")
            return Text.AlignLeft
        if (name === "right")
            return Text.AlignRight
        if (name === "justify")
            return Text.AlignJustify
        return Text.AlignHCenter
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
            spacing: 0

            // The whole content when children are given.
            Loader {
                width: column.width
                active: dialog.hasChildren
                visible: active
                sourceComponent: dialog.childrenOverride
                Component.onCompleted: {
                    if (active && dialog.childrenOverride === null)
                        setSource(dialog.childrenSource, dialog.childrenProperties)
                }
            }

            Item { width: 1; height: 10; visible: !dialog.hasChildren && topLoader.active }
            Loader {
                id: topLoader
                objectName: "dialogTop"
                anchors.horizontalCenter: parent.horizontalCenter
                active: !dialog.hasChildren && (dialog.topWidget !== null || dialog.topSource.length > 0)
                visible: active
                sourceComponent: dialog.topWidget
                Component.onCompleted: {
                    if (active && dialog.topWidget === null)
                        setSource(dialog.topSource)
                }
            }
            Item { width: 1; height: 30; visible: !dialog.hasChildren && topLoader.active }

            Text {
                objectName: "dialogTitle"
                width: column.width
                visible: !dialog.hasChildren && dialog.title.length > 0
                text: dialog.title
                color: dialog.titleColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Item { width: 1; height: 10; visible: !dialog.hasChildren && dialog.messages.length > 0 }
            // qmllint disable unqualified
            Repeater {
                model: dialog.hasChildren ? [] : dialog.messages
                delegate: Column {
                    id: messageBlock
                    required property string modelData
                    required property int index
                    width: column.width
                    readonly property bool html: Shell.looksLikeHtml(messageBlock.modelData)
                    readonly property string htmlView: AppRouter.viewSource("HtmlContent")
                    // HTML through the content folder's view, when it is there.
                    Loader {
                        objectName: "dialogHtmlMessage" + messageBlock.index
                        width: messageBlock.width
                        active: messageBlock.html && messageBlock.htmlView.length > 0
                        visible: active
                        Component.onCompleted: {
                            if (active)
                                setSource(messageBlock.htmlView, {
                                    "html": messageBlock.modelData,
                                    "shrinkWrap": true,
                                    "styles": {"body": {"color": dialog.messageColour.toString(), "fontSize": 16}}
                                })
                        }
                    }
                    Text {
                        objectName: "dialogMessage" + messageBlock.index
                        width: messageBlock.width
                        visible: !(messageBlock.html && messageBlock.htmlView.length > 0)
                        text: messageBlock.modelData
                        textFormat: messageBlock.html ? Text.RichText : Text.PlainText
                        color: dialog.messageColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 16
                        lineHeight: textFormat === Text.RichText ? 1.38 : 1.0
                        horizontalAlignment: textFormat === Text.RichText ? Text.AlignLeft : dialog.alignment(dialog.textAlign)
                        wrapMode: Text.Wrap
                    }
                    Item {
                        objectName: "dialogDivider"
                        width: messageBlock.width
                        height: 40
                        visible: messageBlock.index < dialog.messages.length - 1
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            height: 2
                            color: Theme.mainColour
                        }
                    }
                }
            }
            // qmllint enable unqualified

            Item { width: 1; height: 20; visible: !dialog.hasChildren && !dialog.hideDismiss }
            Button {
                id: dismiss
                objectName: "popup_dismiss_button"
                visible: !dialog.hasChildren && !dialog.hideDismiss
                anchors.horizontalCenter: parent.horizontalCenter
                width: dialog.fullWidthDismiss ? column.width : implicitWidth
                implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
                leftPadding: 20
                rightPadding: 20
                contentItem: Text {
                    text: dialog.dismissLabel.length > 0 ? dialog.dismissLabel
                                                         : (LocaleModel.language ? LocaleModel.text("popup_dismiss") : "")
                    color: Theme.tivaraFamily ? "black" : "white"
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: dismiss.activeFocus ? Qt.darker(Theme.mainColour, 1.15) : Theme.mainColour
                    radius: Theme.tivaraFamily ? 8 : height / 2
                }
                onClicked: AppRouter.closeDialog(true)
            }

            Item { width: 1; height: 10; visible: dialog.hasCheckbox && !dialog.hasChildren }
            Item {
                id: checkboxRow
                objectName: "dialogCheckboxRow"
                property bool checked: dialog.checkboxValue === true
                visible: dialog.hasCheckbox && !dialog.hasChildren
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(column.width, box.width + label.implicitWidth + 6)
                height: Math.max(box.height, label.height)

                function flip(value) {
                    checkboxRow.checked = value
                    Shell.call(dialog.checkboxCallback, [value])
                }

                CheckBox {
                    id: box
                    objectName: "dialogCheckbox"
                    checked: checkboxRow.checked
                    onToggled: checkboxRow.flip(box.checked)
                }
                Text {
                    id: label
                    x: box.width + 6
                    width: checkboxRow.width - x
                    anchors.verticalCenter: box.verticalCenter
                    text: dialog.checkboxLabel === undefined ? "" : String(dialog.checkboxLabel)
                    color: "black"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
                MouseArea {
                    anchors.fill: label
                    cursorShape: Qt.PointingHandCursor
                    onClicked: checkboxRow.flip(!checkboxRow.checked)
                }
            }
            Item { width: 1; height: 10; visible: dialog.hasCheckbox && !dialog.hasChildren }

            Item { width: 1; height: 20; visible: extraLoader.active }
            Loader {
                id: extraLoader
                width: column.width
                active: !dialog.hasChildren && (dialog.extraWidget !== null || dialog.extraSource.length > 0)
                visible: active
                sourceComponent: dialog.extraWidget
                Component.onCompleted: {
                    if (active && dialog.extraWidget === null)
                        setSource(dialog.extraSource, dialog.extraProperties)
                }
            }
        }
    }

    ToolButton {
        id: closeIcon
        objectName: "dialogCloseIcon"
        visible: dialog.closeIconShown
        anchors.top: parent.top
        anchors.right: parent.right
        padding: 10
        contentItem: MaterialIcon {
            named: 0xEF5A
            size: 30
            color: "black"
        }
        background: Rectangle {
            color: closeIcon.pressed ? "#12000000" : "transparent"
            radius: Theme.word === "plenvik" ? 8 : 70
        }
        onClicked: AppRouter.closeDialog()
    }
}

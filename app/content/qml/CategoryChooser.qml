import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// The panel's category chooser: a scrolling column of category buttons along a divider on the
// side of the site list, the selected one in the accent colour with a bar on that side. Until
// the panel has measured it the buttons are as wide as their text, aligned right; then each
// takes the measured width and the remote "top_sites_categories_align".
Item {
    id: chooser
    objectName: "categoryChooser"

    property var categories: []
    property string selected: ""
    property real measuredWidth: -1
    property real windowWidth: 420
    signal chosen(string category)

    readonly property real maxWidth: SiteActions.chooserMaxWidth(chooser.windowWidth)
    readonly property color plainColour: Theme.quorvane ? "white" : "black"
    // The width the buttons need (what the panel measures).
    readonly property real contentWidth: Math.min(chooser.maxWidth, buttons.implicitWidth + 2)

    implicitWidth: chooser.measuredWidth > 0 ? Math.min(chooser.maxWidth, chooser.measuredWidth) : chooser.contentWidth

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.rightMargin: 2
        contentHeight: buttons.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: buttons
            x: Math.max(0, flick.width - buttons.width)
            // qmllint disable unqualified
            Repeater {
                model: chooser.categories
                delegate: Item {
                    id: button
                    required property string modelData
                    required property int index
                    readonly property bool current: button.modelData === chooser.selected
                    objectName: "category_" + button.modelData
                    width: chooser.measuredWidth > 0 ? Math.min(chooser.maxWidth, chooser.measuredWidth) - 2
                                                     : label.implicitWidth + 16
                    height: 36
                    x: buttons.width - button.width
                    Text {
                        id: label
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        verticalAlignment: Text.AlignVCenter
                        horizontalAlignment: chooser.measuredWidth > 0 ? SiteActions.categoryAlignment() : Text.AlignRight
                        readonly property string key: "category_" + button.modelData
                        readonly property string translated: LocaleModel.language ? LocaleModel.text(label.key) : ""
                        text: label.translated.length > 0 && label.translated !== label.key ? label.translated : button.modelData
                        color: button.current ? Theme.mainColour : chooser.plainColour
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        visible: button.current
                        anchors.right: parent.right
                        width: 2
                        height: parent.height
                        color: Theme.mainColour
                    }
                    TapHandler { onTapped: chooser.chosen(button.modelData) }
                }
            }
            // qmllint enable unqualified
        }
    }
    Rectangle {
        anchors.right: parent.right
        width: 2
        height: parent.height
        color: Qt.rgba(0.62, 0.62, 0.62, 0.4)
    }
}

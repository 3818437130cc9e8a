import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Shell
import Plenvik.Content

// A feature tour over the whole window: the shade in the step's colour, the step's picture, the
// close control and the row of the previous and main buttons, each where the tour's
// configuration puts it. The arrow keys move between the controls; the back key skips the tour.
Item {
    id: overlay
    objectName: "tourOverlay"

    required property OverlayEntry overlayEntry
    required property TourOverlayState tour
    readonly property var step: overlay.tour.step

    // Whether a key event is the back key (also Escape on a desktop keyboard).
    function isBack(event) {
        return event.key === Qt.Key_Back || event.key === Qt.Key_Escape
    }
    function isUpDown(event) {
        return event.key === Qt.Key_Up || event.key === Qt.Key_Down
    }
    // x and width of a block between its left and right offsets.
    function spanX(position) {
        return position.left !== undefined ? position.left : 0
    }
    function spanWidth(position, natural) {
        if (position.left !== undefined && position.right !== undefined)
            return Math.max(0, overlay.width - position.left - position.right)
        if (natural !== undefined && natural > 0)
            return Math.min(natural, overlay.width - overlay.spanX(position) - (position.right !== undefined ? position.right : 0))
        return Math.max(0, overlay.width - overlay.spanX(position) - (position.right !== undefined ? position.right : 0))
    }
    function placeX(position, blockWidth) {
        if (position.left !== undefined)
            return position.left
        if (position.right !== undefined)
            return overlay.width - position.right - blockWidth
        return 0
    }
    function placeY(position, blockHeight) {
        if (position.top !== undefined)
            return position.top
        if (position.bottom !== undefined)
            return overlay.height - position.bottom - blockHeight
        return 0
    }

    Rectangle {
        objectName: "tourShade"
        anchors.fill: parent
        color: overlay.step.colour
        opacity: overlay.tour.shadeOpacity
    }
    // The tour takes every click that its controls do not.
    MouseArea {
        anchors.fill: parent
    }

    Item {
        id: pictureBox
        objectName: "tourPictureBox"
        readonly property var position: overlay.step.picturePosition
        readonly property bool spansWidth: position.left !== undefined && position.right !== undefined
        readonly property bool spansHeight: position.top !== undefined && position.bottom !== undefined
        width: pictureBox.spansWidth ? overlay.width - position.left - position.right
                                     : Math.min(picture.sourceSize.width, overlay.width)
        height: pictureBox.spansHeight ? overlay.height - position.top - position.bottom
                                       : Math.min(picture.sourceSize.height, overlay.height)
        x: overlay.placeX(position, width)
        y: overlay.placeY(position, height)
        clip: true

        Image {
            id: picture
            objectName: "tourPicture"
            readonly property string fit: overlay.step.fit
            readonly property real ratio: picture.sourceSize.width > 0 ? picture.sourceSize.height / picture.sourceSize.width : 1
            anchors.centerIn: parent
            width: fit === "fitHeight" ? pictureBox.height / picture.ratio
                 : fit === "none" ? picture.sourceSize.width
                 : fit === "scaleDown" ? Math.min(pictureBox.width, picture.sourceSize.width)
                 : pictureBox.width
            height: fit === "fitWidth" ? pictureBox.width * picture.ratio
                  : fit === "none" ? picture.sourceSize.height
                  : fit === "scaleDown" ? Math.min(pictureBox.height, picture.sourceSize.height)
                  : pictureBox.height
            source: NetworkImages.source(overlay.step.pictureUrl)
            asynchronous: true
            visible: picture.status === Image.Ready
            fillMode: fit === "fill" ? Image.Stretch
                    : fit === "cover" ? Image.PreserveAspectCrop
                    : Image.PreserveAspectFit
        }
    }

    Item {
        id: closeBlock
        readonly property var position: overlay.step.closePosition
        width: overlay.spanWidth(position)
        height: closeControl.height
        x: overlay.placeX(position, width)
        y: overlay.placeY(position, height)

        AbstractButton {
            id: closeControl
            objectName: "tourCloseControl"
            x: closeBlock.position.align === 1 ? closeBlock.width - width
             : closeBlock.position.align === 0 ? (closeBlock.width - width) / 2 : 0
            width: 40
            height: 40
            focusPolicy: Qt.StrongFocus
            contentItem: MaterialIcon {
                named: 0xEF5A
                size: 22
                color: "black"
            }
            background: Rectangle {
                color: "white"
                radius: 4
                border.color: closeControl.activeFocus ? Theme.mainColour : "transparent"
                border.width: 2
            }
            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
            onClicked: overlay.tour.skip()
            Keys.onPressed: function(event) {
                if (overlay.isUpDown(event)) {
                    if (mainButton.visible)
                        mainButton.forceActiveFocus()
                    event.accepted = true
                } else if (overlay.isBack(event)) {
                    overlay.tour.skip()
                    event.accepted = true
                }
            }
        }
    }

    Row {
        id: buttonRow
        objectName: "tourButtonRow"
        readonly property var position: overlay.step.controllerPosition
        readonly property int buttons: overlay.step.hasPrevious ? 2 : 1
        x: overlay.spanX(position) + 16
        width: Math.max(0, overlay.width - overlay.spanX(position) - (position.right !== undefined ? position.right : 0) - 32)
        height: 50
        y: overlay.placeY(position, height + 16) + 8
        spacing: 12

        AppButton {
            id: previousButton
            objectName: "tourPreviousButton"
            visible: overlay.step.hasPrevious
            styleName: "outlined"
            width: (buttonRow.width - buttonRow.spacing * (buttonRow.buttons - 1)) / buttonRow.buttons
            height: 50
            text: overlay.step.previousLabel
            onClicked: overlay.tour.previous()
            Keys.onPressed: function(event) {
                if (event.key === Qt.Key_Right) {
                    if (mainButton.visible)
                        mainButton.forceActiveFocus()
                    event.accepted = true
                } else if (overlay.isUpDown(event)) {
                    if (closeControl.visible)
                        closeControl.forceActiveFocus()
                    event.accepted = true
                } else if (overlay.isBack(event)) {
                    overlay.tour.skip()
                    event.accepted = true
                }
            }
        }
        AppButton {
            id: mainButton
            objectName: "tourMainButton"
            styleName: "outlined"
            width: (buttonRow.width - buttonRow.spacing * (buttonRow.buttons - 1)) / buttonRow.buttons
            height: 50
            text: overlay.step.mainLabel
            onClicked: overlay.tour.next()
            Keys.onPressed: function(event) {
                if (event.key === Qt.Key_Left) {
                    // The move goes on to the views behind, as it would without the tour.
                    if (previousButton.visible)
                        previousButton.forceActiveFocus()
                } else if (overlay.isUpDown(event)) {
                    if (closeControl.visible)
                        closeControl.forceActiveFocus()
                    event.accepted = true
                } else if (overlay.isBack(event)) {
                    overlay.tour.skip()
                    event.accepted = true
                }
            }
        }
    }

    // The close control takes the focus whenever a step is shown.
    Connections {
        target: overlay.tour
        function onChanged() {
            closeControl.forceActiveFocus()
        }
    }
    Component.onCompleted: closeControl.forceActiveFocus()
}

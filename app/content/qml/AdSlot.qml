import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Content

// One ad of a slot: its picture (from the image cache) or its text, the "ad_label" badge in the
// top-right corner and, on a pop-up, the close control in the bottom-right corner. The whole
// ad is one click target.
Item {
    id: ad
    objectName: "adSlot"

    required property AdSlotState slot
    // A banner's height limit (an anchored banner), or the pop-up's frame; -1: none.
    property real maxHeight: -1
    readonly property bool textShown: ad.slot.mediaKind === "text"
    readonly property bool pictureShown: ad.slot.mediaKind === "image" && picture.status === Image.Ready
    readonly property real naturalHeight: {
        if (ad.textShown)
            return text.implicitHeight
        if (!ad.pictureShown)
            return 0
        if (ad.slot.fit === "cover")
            return ad.maxHeight > 0 ? ad.maxHeight : picture.sourceSize.height
        const scale = picture.sourceSize.width > ad.width ? ad.width / picture.sourceSize.width : 1
        return picture.sourceSize.height * scale
    }
    implicitHeight: ad.maxHeight > 0 ? Math.min(ad.maxHeight, ad.naturalHeight) : ad.naturalHeight

    Image {
        id: picture
        objectName: "adPicture"
        anchors.fill: parent
        visible: ad.pictureShown
        source: NetworkImages.source(ad.slot.mediaUrl)
        asynchronous: true
        fillMode: ad.slot.fit === "cover" ? Image.PreserveAspectCrop : Image.PreserveAspectFit
        clip: ad.slot.fit === "cover"
        onStatusChanged: {
            if (picture.status === Image.Error)
                ad.slot.imageFailed()
        }
    }

    HtmlContent {
        id: text
        objectName: "adText"
        visible: ad.textShown
        width: ad.width
        height: Math.min(implicitHeight, ad.height)
        html: ad.textShown ? ad.slot.body : ""
        styles: ({"body": {"color": "black", "backgroundColor": "white", "fontSize": 16,
                           "lineHeight": 1.38, "margin": 0}})
    }

    MouseArea {
        objectName: "adClickArea"
        anchors.fill: parent
        visible: ad.textShown || ad.pictureShown
        cursorShape: ad.slot.hasLink ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: ad.slot.click()
    }

    Rectangle {
        objectName: "adBadge"
        visible: ad.textShown || ad.pictureShown
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 4
        width: badgeText.implicitWidth + 8
        height: badgeText.implicitHeight + 2
        radius: 3
        color: "#99000000"
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: LocaleModel.language ? LocaleModel.text("ad_label") : ""
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 10
        }
    }

    AbstractButton {
        id: closeControl
        objectName: "adCloseControl"
        visible: ad.slot.popup && (ad.textShown || ad.pictureShown)
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        focusPolicy: Qt.StrongFocus
        padding: 6
        contentItem: Row {
            spacing: 4
            Text {
                objectName: "adCloseText"
                visible: ad.slot.closeText.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: ad.slot.closeText
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            MaterialIcon {
                objectName: "adCloseIcon"
                visible: ad.slot.closeIcon
                named: 0xEF5A
                size: 18
                color: "white"
            }
        }
        // The focus shows as a ring in the theme's colour: the white text stays on the dark
        // ground in every theme.
        background: Rectangle {
            radius: height / 2
            color: "#B3000000"
            border.color: closeControl.activeFocus ? Theme.mainColour : "transparent"
            border.width: 2
        }
        onClicked: ad.slot.close()
        Keys.onPressed: function(event) {
            if (event.key === Qt.Key_Back || event.key === Qt.Key_Escape) {
                ad.slot.close()
                event.accepted = true
            }
        }
        onVisibleChanged: {
            if (closeControl.visible)
                closeControl.forceActiveFocus()
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell

// The share-and-earn button under a warning's dismiss button: closes the dialog with "share".
Button {
    id: button
    objectName: "shareAndEarnButton"
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 20
    rightPadding: 20
    contentItem: Text {
        text: LocaleModel.language ? LocaleModel.text("share_and_earn") : ""
        color: Theme.tivaraFamily ? "black" : "white"
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        color: button.activeFocus ? Qt.darker(Theme.mainColour, 1.15) : Theme.mainColour
        radius: Theme.tivaraFamily ? 8 : height / 2
    }
    onClicked: AppRouter.closeDialog("share")
}

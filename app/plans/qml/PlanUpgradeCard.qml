import QtQuick
import Plenvik.Shell
import Plenvik.Plans

// The upgrade entry under the user's current order: one device more, or another plan. Empty
// while the upgrade is not offered for the order. The logic is PlanUpgradeCardState's.
Item {
    id: card
    objectName: "planUpgradeCard"

    // The order's written form.
    property var order: ({})

    readonly property PlanUpgradeCardState cardState: PlanUpgradeCardState {
        view: card
        order: card.order
    }
    implicitWidth: buttons.implicitWidth
    implicitHeight: card.cardState.shown ? buttons.implicitHeight + 8 : 0
    visible: card.cardState.shown

    component IconLabelButton: AppButton {
        id: iconButton
        property int glyph: 0
        height: 36
        styleName: "outlined"
        fontSize: 13
        bold: true
        contentItem: Row {
            spacing: 6
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                named: iconButton.glyph
                size: 16
                color: iconButton.look.foreground
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: iconButton.text
                color: iconButton.look.foreground
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
        }
    }

    Row {
        id: buttons
        y: 4
        width: card.width
        spacing: 8
        IconLabelButton {
            objectName: "upgradeCardAddDevice"
            width: (buttons.width - 8) / 2
            glyph: 0xE145
            text: card.cardState.addDeviceLabel
            onClicked: card.cardState.addDevice()
        }
        IconLabelButton {
            objectName: "upgradeCardUpgrade"
            width: (buttons.width - 8) / 2
            glyph: 0xE694
            text: card.cardState.upgradeLabel
            onClicked: card.cardState.upgrade()
        }
    }
}

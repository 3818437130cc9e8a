import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.AccountCentre

// The home screen's daily check-in card: "check_in" and, once the server counted a check-in,
// the count of the limit ("3/5"). Before the first check-in it has a colour of its own (dark
// navy in the default theme, white in the others) and a calendar icon; afterwards the theme's
// button colours and a check-marked calendar. Focused it is white with a black label. A click,
// Enter or space shows the check-in pop-up ad and checks in.
FocusScope {
    id: card
    objectName: "checkInButton"

    readonly property CheckInButtonState buttonState: CheckInButtonState {}
    readonly property bool quorvane: Theme.quorvane
    readonly property bool counted: card.buttonState.checkedIn
    readonly property color fillColour: card.activeFocus ? "white"
                                        : (card.counted ? Theme.defaultButtonColour
                                                        : (card.quorvane ? "#0E1726" : "white"))
    // The theme's button label colour once counted: white in the default theme, the main colour
    // in the others.
    readonly property color labelColour: card.activeFocus ? "black"
                                         : (card.quorvane ? "white"
                                                          : (card.counted ? Theme.mainColour : "black"))

    activeFocusOnTab: true
    implicitWidth: card.quorvane ? 100 : 64
    implicitHeight: card.quorvane ? 56 : Math.max(48, tall.implicitHeight + 12)

    function press() {
        card.buttonState.press()
    }
    Keys.onReturnPressed: card.press()
    Keys.onEnterPressed: card.press()
    Keys.onSpacePressed: card.press()

    Rectangle {
        objectName: "checkInBackground"
        anchors.fill: parent
        radius: card.quorvane ? 10 : 8
        color: tap.pressed ? Qt.darker(card.fillColour, 1.1) : card.fillColour
        border.width: card.counted || card.quorvane ? 0 : 1.7
        border.color: Theme.mainColour
        opacity: card.buttonState.busy ? 0.7 : 1
    }
    Column {
        id: tall
        anchors.centerIn: parent
        width: card.width - 8
        spacing: 2
        MaterialIcon {
            objectName: "checkInIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            // event_available once counted, else calendar_today
            named: card.counted ? 0xE614 : 0xE935
            size: card.quorvane ? 18 : 20
            color: card.counted ? card.labelColour : Theme.mainColour
        }
        Text {
            objectName: "checkInLabel"
            width: parent.width
            text: LocaleModel.language ? LocaleModel.text("check_in") : ""
            color: card.labelColour
            font.family: Theme.fontFamily
            font.pixelSize: card.quorvane ? 11 : 9
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
        Text {
            objectName: "checkInCount"
            width: parent.width
            visible: text.length > 0
            text: LocaleModel.language ? card.buttonState.countText : ""
            color: card.labelColour
            font.family: Theme.fontFamily
            font.pixelSize: card.quorvane ? 14 : 11
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }
    MouseArea {
        id: tap
        objectName: "checkInTap"
        anchors.fill: parent
        onClicked: card.press()
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The page of the route "paymentStatus": a green or red mark, the outcome's message and
// description, the way to the user's plans or account, and the payment inquiry link while the
// payment did not succeed. Its app bar leads home, not back. The logic is
// PaymentResultPageState's.
PageScaffold {
    id: page
    objectName: "paymentResultPage"

    property string status: "not_receive"
    property string link: ""
    property var success: undefined

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: page.pageState.title

    readonly property PaymentResultPageState pageState: PaymentResultPageState {
        view: page
        status: page.status
        link: page.link
        success: page.success
    }
    readonly property color outcomeColour: page.pageState.successful ? "#43A047" : "#E53935"

    // qmllint disable unqualified
    leading: Component {
        ToolButton {
            objectName: "resultHome"
            contentItem: MaterialIcon { named: 0xE318; size: 24; color: Theme.pageTextColour }
            background: Item {}
            onClicked: page.pageState.goHome()
        }
    }
    // qmllint enable unqualified

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: Math.max(content.implicitHeight + 40, scroll.height)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            x: 24
            width: scroll.width - 48
            y: Math.max(20, (scroll.height - content.implicitHeight) / 2)
            spacing: 16

            MaterialIcon {
                objectName: page.pageState.successful ? "resultSuccessMark" : "resultFailureMark"
                anchors.horizontalCenter: parent.horizontalCenter
                named: page.pageState.successful ? 0xE159 : 0xE5C9
                size: 60
                color: page.outcomeColour
            }
            Text {
                objectName: "resultMessage"
                width: content.width
                horizontalAlignment: Text.AlignHCenter
                text: page.pageState.message
                wrapMode: Text.Wrap
                color: page.outcomeColour
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Text {
                objectName: "resultDescription"
                width: content.width
                horizontalAlignment: Text.AlignHCenter
                text: page.pageState.description
                wrapMode: Text.Wrap
                lineHeight: 1.5
                color: Theme.pageTextColour
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            AppButton {
                objectName: "accountRedirect"
                width: content.width
                styleName: "primary"
                fontSize: 18
                bold: true
                text: page.t("account_redirect")
                onClicked: page.pageState.openAccount()
            }
            AppButton {
                objectName: "resultInquiryButton"
                visible: page.pageState.inquiryShown
                width: content.width
                height: 44
                styleName: "outlined"
                text: page.t("payment_inquiry_button")
                onClicked: page.pageState.openInquiry()
            }
        }
    }
}

import QtQuick
import Plenvik.Core
import Plenvik.Shell
import Plenvik.Plans

// The page of the route "myPlans": the my-plans view in a scrolling page. Under the Quorvane
// theme the view carries its own heading and the app bar no title.
PageScaffold {
    id: page
    objectName: "myPlansPage"

    function t(key) { return LocaleModel.language ? LocaleModel.text(key) : key }
    titleText: Theme.quorvane ? "" : page.t("my_plan")

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: plans.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        MyPlansView {
            id: plans
            x: 16
            y: 16
            width: scroll.width - 32
        }
    }
}

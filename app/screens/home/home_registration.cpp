/*
 * Registers the home page under the name "home", which the home screen state also uses to
 * recognise its own location, and the PlanTimeTile view.
 */
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "screens.h"

namespace app {

void registerHomeScreen() {
  AppRouter& router = service<AppRouter>();
  router.registerPage(QStringLiteral("home"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/HomeScreen.qml")));
  router.registerView(QStringLiteral("PlanTimeTile"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/PlanTimeTile.qml")));
}

}  // namespace app

/*
 * Registers the page of the route "home" and the view "PlanTimeTile" with the router by their
 * resource URLs, then calls the region views' and the country page's own registration functions.
 */
#include "app/shell/router.h"
#include "app/shell/screens/connection/country_page.h"
#include "app/shell/screens/connection/region_views.h"
#include "app/shell/screens/shell_screens.h"

namespace app {

void registerHomeScreen() {
  AppRouter& router = AppRouter::instance();
  router.registerPage(QStringLiteral("home"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/HomeScreen.qml")));
  router.registerView(QStringLiteral("PlanTimeTile"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/PlanTimeTile.qml")));
  registerRegionViews();
  registerCountryPage();
}

}  // namespace app

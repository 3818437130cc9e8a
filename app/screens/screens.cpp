#include "screens.h"

#include "app/content/content.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "shell_pages.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Screens();

namespace app {

void registerScreens() {
  static bool done = false;
  if (!done) qml_register_types_Plenvik_Screens();
  done = true;
  // The home screen's banner and the dialogs' HTML are content views.
  registerContentViews();
  AppRouter& router = service<AppRouter>();
  router.registerPage(QStringLiteral("init"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/SplashScreen.qml")));
  // The check-IP page draws the home screen's world map; its state is the diagnostics folder's.
  router.registerPage(QStringLiteral("checkIp"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/CheckIpPage.qml")));
  registerHomeScreen();
  registerShellPages();
}

}  // namespace app

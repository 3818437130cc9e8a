/*
 * Registers the QML types of the screens once per process, then on each call gives the router the
 * page of "init" and runs the home screen's and shell pages' registrations.
 */
#include "shell_screens.h"

#include "app/shell/router.h"
#include "app/shell/screens/shell_pages.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Shell_Screens();

namespace app {

void registerShellScreens() {
  static bool done = false;
  if (!done) qml_register_types_Plenvik_Shell_Screens();
  done = true;
  AppRouter& router = AppRouter::instance();
  router.registerPage(QStringLiteral("init"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/SplashScreen.qml")));
  registerHomeScreen();
  registerShellPages();
}

}  // namespace app

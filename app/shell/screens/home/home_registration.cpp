#include "app/shell/router.h"
#include "app/shell/screens/splash_stand_in.h"

namespace app {

void registerHomeScreen() {
  AppRouter::instance().registerPage(QStringLiteral("home"), QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/HomeScreen.qml")));
}

}  // namespace app

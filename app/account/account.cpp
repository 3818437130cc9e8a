#include "account.h"

#include "app/shell/router.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Account();

namespace app {

void registerAccount() {
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Account();
  typesDone = true;
  AppRouter::instance().registerPage(QStringLiteral("login"), QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/LoginPage.qml")));
}

}  // namespace app

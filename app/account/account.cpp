#include "account.h"

#include "device_registration.h"

#include "app/backend/api_client.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Account();

namespace app {

namespace {
QCoro::Task<> registerThisDevice() {
  auto api = backendApi();
  co_await registerDevice(*api);
}
}  // namespace

void registerAccount(ServiceLocator& locator) {
  Q_UNUSED(locator);
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Account();
  typesDone = true;
  firstScreenHooks().registerDevice = registerThisDevice;
  firstScreenHooks().waitForNetwork = waitForNetwork;
  AppRouter& router = service<AppRouter>();
  router.registerPage(QStringLiteral("login"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/LoginPage.qml")));
  router.registerPage(QStringLiteral("code"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/CodeRequestPage.qml")));
  router.registerPage(QStringLiteral("register"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/RegisterPage.qml")));
}

}  // namespace app

/*
 * Registers the account folder's QML types, its routes and two services with the locator. Type
 * registration happens once per process, while the routes are set up again on each call, so the
 * AppRouter must already be in the locator. A DeviceSteps or AccountDeletionService registered
 * earlier is kept.
 */
#include "account.h"

#include "account_deletion.h"
#include "account_routes.h"
#include "device_registration.h"

#include "app/backend/api_client.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include <QUrl>

// Declared at global scope, since inside namespace app it would name a different function from the
// one Qt generates for the QML module.
extern void qml_register_types_Plenvik_Account();

namespace app {

namespace {

// The start-up screen's device registration.
class AccountDeviceSteps final : public DeviceSteps {
 public:
  QCoro::Task<> registerDevice() override {
    auto api = backendApi();
    // The app:: prefix is needed: the member of the same name would otherwise hide the free
    // function.
    co_await app::registerDevice(*api);
  }
};

}  // namespace

void registerAccount(ServiceLocator& locator) {
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Account();
  typesDone = true;
  if (!locator.isRegistered<DeviceSteps>())
    locator.registerSingleton<DeviceSteps>(std::make_shared<AccountDeviceSteps>());
  registerAccountRoutes(locator.service<AppRouter>());
  if (!locator.isRegistered<AccountDeletionService>())
    locator.registerSingleton<AccountDeletionService>(std::make_shared<AccountDeletion>());
}

}  // namespace app

#include "connection_setup.h"

#include "connection_service.h"
#include "node_wiring.h"
#include "routing_modes.h"
#include "rule_sets.h"
#include "split_rules.h"

#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"
#include "app/shell/router.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Connection();

namespace app {

void registerConnection(ServiceLocator& locator) {
  Q_UNUSED(locator);
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Connection();
  typesDone = true;
  AppRouter& router = service<AppRouter>();
  router.registerPage(QStringLiteral("nodes"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/NodesPage.qml")));
  router.registerPage(QStringLiteral("routingMode"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/RoutingModePage.qml")));
  router.registerPage(QStringLiteral("country"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/CountryPage.qml")));
  // The home screen shows the region selector by this name.
  router.registerView(QStringLiteral("RegionSelector"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/RegionSelector.qml")));
  installConnectionServices();
  installNodeWiring();
}

void installConnectionServices() {
  serviceFactories().connectionService = []() -> std::shared_ptr<ConnectionService> {
    return std::make_shared<TunnelConnectionService>();
  };
  auto& hooks = remoteConfigHooks();
  hooks.applySplitSettings = [] { applySplitSettings(); };
  hooks.syncRuleSetsWithRemote = [] { runGuarded(syncRuleSetsWithRemote()); };
  hooks.applyConnectionSettings = [] {
    if (auto service = TunnelConnectionService::instance()) service->applyRemoteSettings();
  };
  Json& popular = service<RemoteConfig>().popularSites;
  if (!popular.is_array() || popular.empty()) popular = builtInPopularRuleSets();
}

void resetConnectionStateForTests() {
  resetRoutingModesForTests();
  resetRuleSetsForTests();
  resetSplitRuleCachesForTests();
}

}  // namespace app

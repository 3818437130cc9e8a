/*
 * Plugs the connection folder into the application. registerConnection gives the router its pages
 * and the region selector, then installs the services and the node wiring. Outside code reaches
 * the folder through two things set up here: a factory that makes the tunnel service, and a steps
 * object in the service locator that forwards each configuration step to the folder's own
 * functions.
 */
#include "connection_setup.h"

#include "connection_service.h"
#include "node_state_service.h"
#include "node_wiring.h"
#include "routing_modes.h"
#include "rule_sets.h"
#include "split_rules.h"

#include "app/backend/backend_steps.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <QUrl>

// Declared outside namespace app, since inside it the name would mean a different function and
// fail to link.
extern void qml_register_types_Plenvik_Connection();

namespace app {

void registerConnection(ServiceLocator& locator) {
  Q_UNUSED(locator);
  static bool typesDone = false;
  // The flag guards only the type registration; a repeated call still runs everything below.
  if (!typesDone) qml_register_types_Plenvik_Connection();
  typesDone = true;
  AppRouter& router = service<AppRouter>();
  // "type" picks the regular or the VIP list ("kind" 1 or 2; 0 for both).
  router.registerPage(QStringLiteral("nodes"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/NodesPage.qml")),
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        const auto type = argText(a, QStringLiteral("type"));
                        putArgument(p, QStringLiteral("type"), type);
                        // The comparison is case-sensitive: "vip" gives 2, while "VIP" falls
                        // through to 0.
                        p.insert(QStringLiteral("kind"), type == QLatin1String("regular") ? 1
                                                         : type == QLatin1String("vip")   ? 2
                                                                                          : 0);
                        return p;
                      });
  router.registerPage(QStringLiteral("routingMode"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/RoutingModePage.qml")));
  router.registerPage(QStringLiteral("country"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/CountryPage.qml")));
  // The home screen shows the region selector by this name.
  router.registerView(QStringLiteral("RegionSelector"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Connection/RegionSelector.qml")));
  installConnectionServices(locator);
  installNodeWiring();
}

namespace {

// The connection folder's steps in the configuration apply.
class ConnectionFolderSteps final : public ConnectionSteps {
 public:
  // Without app:: the name would find this member, which would call itself without end.
  void applySplitSettings() override { app::applySplitSettings(); }
  void refreshMaskedNames() override {
    if (auto* state = existingConnectionNodeState()) state->refreshMaskedNames();
  }
  void syncRuleSetsWithRemote() override { runGuarded(app::syncRuleSetsWithRemote()); }
  void applyConnectionSettings() override {
    if (auto service = TunnelConnectionService::instance()) service->applyRemoteSettings();
  }
  void loadRegions(QString language, std::optional<Milliseconds> timeout) override {
    // Regions load only when the node state is a ConnectionNodeState; with another implementation
    // the step does nothing.
    auto* state = dynamic_cast<ConnectionNodeState*>(&nodeState());
    if (!state) return;
    LoadRegionsOptions options;
    options.language = language;
    options.timeout = timeout;
    runGuarded(state->loadRegions(options));
  }
};

}  // namespace

void installConnectionServices(ServiceLocator& locator) {
  // Nothing is built here: each call of the factory makes a new service.
  serviceFactories().connectionService = []() -> std::shared_ptr<ConnectionService> {
    return std::make_shared<TunnelConnectionService>();
  };
  // Steps registered earlier are kept, so a replacement must be in place before this runs.
  if (!locator.isRegistered<ConnectionSteps>())
    locator.registerSingleton<ConnectionSteps>(std::make_shared<ConnectionFolderSteps>());
  // A reference, so the built-in list is written into the RemoteConfig itself; an array with even
  // one entry stays.
  Json& popular = service<RemoteConfig>().popularSites;
  if (!popular.is_array() || popular.empty()) popular = builtInPopularRuleSets();
}

}  // namespace app

/*
 * Answers the node-choice pages' questions about regions by joining the node state, the
 * translations and the remote masking switch. Each call fetches the node state anew through
 * pageNodeState(), which gives null when the registered state is of another class, so the
 * functions here test it and fall back to an empty text or a plain translation. The one thing
 * changed here is the node state's set of missing flags.
 */
#include "node_choice.h"

#include "node_state_service.h"

#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/backend_view.h"
#include "app/shell/state_providers.h"

namespace app {

ConnectionNodeState* pageNodeState() { return dynamic_cast<ConnectionNodeState*>(&nodeState()); }

bool regionMasking() { return service<BackendView>().regionMaskingEnabled(); }

QString maskedRegionName(const QString& index) {
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("index"), index}};
  return service<LocaleModel>().translate(QStringLiteral("node_region_masking_name"), lookup);
}

QString regionFlagUrl(const QString& region, bool forceAlias) {
  ConnectionNodeState* ns = pageNodeState();
  if (!ns) return {};
  QString path = ns->flagAssetPath(region, forceAlias);
  // A country without a shipped flag shows the brand's alias flag (and is remembered).
  if (!assetExists(path)) {
    // Remembered by country code, so other regions of the same country get the alias path at once,
    // without another search for the flag.
    ns->missingFlags.insert(regionCountryCode(region, true));
    path = ns->flagAssetPath(region, true);
  }
  return assetExists(path) ? assetUrl(path) : QString();
}

QString regionFlagUrl(const QString& region) { return regionFlagUrl(region, regionMasking()); }

bool isNewUser() { return userModel().userType() == QLatin1String("new"); }

bool hasNodesOfType(ConnectionNodeState& ns, bool disabled, const QString& type) {
  const NodeMaps& maps = disabled ? ns.catalogue.disabled : ns.catalogue.enabled;
  auto it = maps.constFind(type);
  if (it == maps.constEnd()) return false;
  // A region key may be present with an empty list, so the lists themselves are checked.
  for (const auto& list : *it)
    if (!list.isEmpty()) return true;
  return false;
}

QString regionDisplayName(const QString& region) {
  const QString code = regionCountryCode(region);
  LocaleModel& locale = service<LocaleModel>();
  LocaleModel::Lookup app;
  app.defaultText = region;
  // The app's own translation is worked out first because it serves as the default of the server
  // lookup below; a server name for the region or its code therefore wins.
  const QString fallback = locale.translateFirst({region, code}, app);
  ConnectionNodeState* ns = pageNodeState();
  if (!ns) return fallback;
  LocaleModel::Lookup server;
  server.table = &ns->regionNames;
  server.defaultText = fallback;
  return locale.translateFirst({region, code}, server);
}

QString maskedRegionIndex(const QString& type, const QString& key,
                          const std::optional<QString>& fallback) {
  // The stored index is a number such as "1" for a country or "1 - 2" for a region.
  if (ConnectionNodeState* ns = pageNodeState()) {
    auto t = ns->maskedNames.constFind(type);
    if (t != ns->maskedNames.constEnd()) {
      auto k = t->constFind(key);
      if (k != t->constEnd()) return *k;
    }
  }
  return fallback.value_or(QString());
}

}  // namespace app

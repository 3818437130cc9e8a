/*
 * Builds the table of routing modes for the current tunnel carrier from one shared set of split
 * flags, and refreshes those flags from the remote configuration. The table is computed from the
 * flags on each call, so applySplitSettings has to run before a lookup can reflect new remote
 * values. The two key lookups go through the same table and fall back to the given key, so an
 * unknown mode yields itself.
 */
#include "routing_modes.h"

#include "connection_service.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/core/vpn_channel.h"
#include "platform/config/tunnel_carrier.h"

namespace app {

SplitModeFlags& splitModeFlags() { return service<SplitModeFlags>(); }

Json splitModeEntries(const QString& method, const QString& rulesMethod) {
  const SplitModeFlags& flags = splitModeFlags();
  const std::string m = toStd(method);
  Json included = {{"forceRouting", false},
                   {"method", m},
                   {"filter", "domain_included"},
                   {"available", flags.splitDomainModeEnabled}};
  // With the default flag set and the method "tun" this is "split_tun", which routingModeTextKey
  // then returns in place of the mode key.
  if (flags.splitModeDefault) included["default_translation_key"] = "split_" + m;
  Json excluded = {{"forceRouting", true},
                   {"method", m},
                   {"filter", "domain_excluded"},
                   {"available", flags.splitDomainModeDynamic}};
  if (!rulesMethod.isEmpty()) {
    included["rulesKey"] = "split_" + toStd(rulesMethod) + "_domain_included";
    excluded["rulesKey"] = "split_" + toStd(rulesMethod) + "_domain_excluded";
  }
  return Json::array({included, excluded});
}

Json routingModeTable() {
  Json table = Json::object();
  auto addSplit = [&](const QString& method, const QString& rulesMethod) {
    const Json entries = splitModeEntries(method, rulesMethod);
    table["split_" + toStd(method) + "_domain_included"] = entries[0];
    table["split_" + toStd(method) + "_domain_excluded"] = entries[1];
  };
  if (platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension) {
    table["global_net_ext"] = {{"forceRouting", true}, {"method", "net_ext"}};
    addSplit(QStringLiteral("net_ext"), {});
  } else {
    table["global_tun"] = {{"forceRouting", true}, {"method", "tun"}};
    table["global_proxy"] = {{"forceRouting", true}, {"method", "proxy"}};
    // The tun split modes carry the proxy keys as "rulesKey", so split_tun_domain_included and
    // split_proxy_domain_included read one saved list; the proxy entries have none and fall back
    // to their own key.
    addSplit(QStringLiteral("tun"), QStringLiteral("proxy"));
    addSplit(QStringLiteral("proxy"), {});
  }
  return table;
}

QString ruleSetsKey(const QString& modeKey) {
  const Json table = routingModeTable();
  const std::string key = toStd(modeKey);
  if (table.contains(key) && table[key].contains("rulesKey") && table[key]["rulesKey"].is_string())
    return toQString(table[key]["rulesKey"]);
  return modeKey;
}

QString routingModeTextKey(const QString& modeKey) {
  const Json table = routingModeTable();
  const std::string key = toStd(modeKey);
  if (table.contains(key) && table[key].is_object() &&
      table[key].contains("default_translation_key") &&
      table[key]["default_translation_key"].is_string())
    return toQString(table[key]["default_translation_key"]);
  return modeKey;
}

void applySplitSettings() {
  const Json& settings = service<RemoteConfig>().routingModes;
  const Json modeValue = settings.is_object() ? settings.value("split_domain", Json()) : Json();
  // Lower-casing makes "Off" and "off" equal. A missing or null value leaves the text empty, which
  // is neither "off" nor "dynamic": split modes stay available, with the default flag set and
  // without user configuration.
  const QString mode = (modeValue.is_null() ? QString() : toQString(modeValue)).toLower();
  const bool appMode =
      isTruthy(settings.is_object() ? settings.value("split_app", Json()) : Json());
  SplitModeFlags& flags = splitModeFlags();
  flags.splitModeAvailable = mode != QLatin1String("off");
  flags.splitAppModeEnabled = appMode;
  flags.splitDomainModeEnabled = mode != QLatin1String("off");
  flags.splitModeDefault = mode != QLatin1String("dynamic");
  flags.splitDomainModeDynamic = mode == QLatin1String("dynamic");
  flags.splitModeConfigurable = mode == QLatin1String("dynamic");
  if (!flags.splitModeAvailable) return;
  auto service = TunnelConnectionService::instance();
  if (!service) return;
  const QString part = service->splitFilterPart();
  bool governing;
  if (part == QLatin1String("apps_included") || part == QLatin1String("apps_excluded"))
    governing = flags.splitAppModeEnabled;
  else if (part == QLatin1String("domain_included") || part == QLatin1String("domain_excluded"))
    governing = flags.splitDomainModeEnabled;
  else
    return;
  // Example: a service holding apps_included while split_app is falsy has its split filter
  // replaced by an empty one; an unknown filter part has already returned above.
  if (!governing) service->setSplitFilter(QString());
}

}  // namespace app

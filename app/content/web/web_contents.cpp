#include "web_contents.h"

#include "app/backend/host_state.h"
#include "app/core/app_config.h"

namespace app {

namespace {
std::optional<QString>& cachedHttpHub() {
  static std::optional<QString> host;
  return host;
}
}  // namespace

std::optional<QString> hubHttpDomain() {
  const std::optional<QString> value =
      RemoteConfig::instance().value(QStringLiteral("hub_http_domain"));
  if (!value || !value->startsWith(QLatin1String("http"))) return std::nullopt;
  QString out = *value;
  while (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

std::optional<QString> pickHttpHubHost() {
  AppConfigService& config = AppConfigService::instance();
  std::optional<QString>& cached = cachedHttpHub();
  if (cached && config.knownHubHosts().contains(*cached)) {
    const AppConfigService::ProbeRecord* record = config.probeRecord(*cached);
    if (record && record->status != -1 && record->protocol == QLatin1String("http")) return cached;
  }
  std::optional<QString> picked = fastestDomain(QStringLiteral("http"), true);
  if (!picked) picked = fastestDomain(QStringLiteral("http"), false);
  cached = picked;
  return picked;
}

void resetHttpHubHostForTests() { cachedHttpHub().reset(); }

}  // namespace app

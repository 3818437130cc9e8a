#include "link_policy.h"

#include "shell_settings.h"

#include "backend_view.h"

#include "app/backend/backend_settings.h"
#include "app/core/app_config.h"
#include "app/core/service_setup.h"

namespace app {

bool isAllowedExternalUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

namespace {

void addHost(QStringList& hosts, const QString& addressOrHost) {
  if (addressOrHost.trimmed().isEmpty()) return;
  QUrl url(addressOrHost.trimmed());
  QString host = url.host();
  if (host.isEmpty()) host = QUrl(QStringLiteral("https://") + addressOrHost.trimmed()).host();
  host = host.toLower();
  if (!host.isEmpty() && !hosts.contains(host)) hosts << host;
}

void addHosts(QStringList& hosts, const QStringList& list) {
  for (const QString& v : list) addHost(hosts, v);
}

}  // namespace

QStringList serviceHosts() {
  QStringList hosts;
  addHosts(hosts, read(settings::kServiceHosts));
  // The configured hubs (the built-in ones are placeholders that never answer).
  if (isConfigured(settings::kHubHosts)) addHosts(hosts, read(settings::kHubHosts));
  if (isConfigured(settings::kChannelHubHosts))
    for (const auto& list : read(settings::kChannelHubHosts))
      if (list.is_array())
        for (const auto& host : list)
          if (host.is_string()) addHost(hosts, QString::fromStdString(host.get<std::string>()));
  addHost(hosts, backendView().chosenApiHost());
  addHost(hosts, chatBaseUrl());
  addHost(hosts, RemoteConfig::instance().officialWebDomain);
  return hosts;
}

bool isServiceHost(const QString& rawHost) {
  const QString host = rawHost.toLower();
  if (host.isEmpty()) return false;
  for (const QString& own : serviceHosts())
    if (host == own || host.endsWith(QLatin1Char('.') + own)) return true;
  return false;
}

QString fillLinkPlaceholders(const QString& link, const Placeholders& values) {
  if (!link.contains(QStringLiteral("{{"))) return link;
  // First without the user's secrets, to learn where the link goes.
  Placeholders withoutSecrets = values;
  for (const char* secret : {"token", "uid", "name"})
    withoutSecrets.insert(QString::fromLatin1(secret), QString());
  const QString safe = fillPlaceholders(link, withoutSecrets);
  const QUrl url(safe);
  if (!isServiceHost(url.host())) return safe;
  const QString full = fillPlaceholders(link, values);
  // A value that moved the link to another host gets none of the secrets.
  if (QUrl(full).host().toLower() != url.host().toLower()) return safe;
  return full;
}

}  // namespace app

/*
 * Decides which links may leave the application and what they may carry. The list of own hosts is
 * collected again from settings and services at each check, so a changed setting or API host
 * counts from the next link on. Filling a link runs in two passes: one with the user's secrets
 * blanked, to learn the target, and one with them, kept only if the target is an https service
 * host and stays the same. The event helper reduces a URL to the parts that may be logged.
 */
#include "link_policy.h"

#include "shell_settings.h"

#include "backend_view.h"

#include "app/backend/backend_settings.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"

namespace app {

bool isAllowedExternalUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  // A mailto URL has no host; its address sits in the path, so that is what must not be empty.
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

namespace {

void addHost(QStringList& hosts, const QString& addressOrHost) {
  if (addressOrHost.trimmed().isEmpty()) return;
  QUrl url(addressOrHost.trimmed());
  QString host = url.host();
  // A bare host such as "shop.test" parses as a path and leaves the host empty, so it is parsed
  // again with a scheme in front. Lower case keeps the duplicate check and the later comparisons
  // exact.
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
  // This setting is a list of lists; elements that are not arrays, and hosts that are not strings,
  // are passed over.
  if (isConfigured(settings::kChannelHubHosts))
    for (const auto& list : read(settings::kChannelHubHosts))
      if (list.is_array())
        for (const auto& host : list)
          if (host.is_string()) addHost(hosts, QString::fromStdString(host.get<std::string>()));
  addHost(hosts, backendView().chosenApiHost());
  addHost(hosts, chatBaseUrl());
  addHost(hosts, service<RemoteConfig>().officialWebDomain);
  return hosts;
}

bool isServiceHost(const QString& rawHost) {
  const QString host = rawHost.toLower();
  if (host.isEmpty()) return false;
  // The dot in front of the own host keeps the match on a label boundary: for "shop.test",
  // "a.shop.test" passes and "myshop.test" does not.
  for (const QString& own : serviceHosts())
    if (host == own || host.endsWith(QLatin1Char('.') + own)) return true;
  return false;
}

QString linkWithoutSecrets(const QString& link, const Placeholders& values) {
  if (!link.contains(QStringLiteral("{{"))) return link;
  Placeholders withoutSecrets = values;
  // Inserting empty texts replaces the caller's values in the copy, so these placeholders fill to
  // nothing while the others keep their values.
  for (const char* secret : {"token", "uid", "name"})
    withoutSecrets.insert(QString::fromLatin1(secret), QString());
  return fillPlaceholders(link, withoutSecrets);
}

QString fillLinkPlaceholders(const QString& link, const Placeholders& values) {
  if (!link.contains(QStringLiteral("{{"))) return link;
  // First without the user's secrets, to learn where the link goes.
  const QString safe = linkWithoutSecrets(link, values);
  const QUrl url(safe);
  // Secrets travel only encrypted, to the service itself.
  if (url.scheme().toLower() != QLatin1String("https") || !isServiceHost(url.host())) return safe;
  // A placeholder may stand in the host itself: with "{{name}}shop.test" the blanked pass gives
  // "shop.test", but the name "my" gives "myshop.test", so the blanked link is returned.
  const QString full = fillPlaceholders(link, values);
  // A value that moved the link to another host gets none of the secrets.
  if (QUrl(full).host().toLower() != url.host().toLower()) return safe;
  return full;
}

}  // namespace app

namespace app {

Json linkEventParameters(const QUrl& url, const Json& extraParameters) {
  const int port = url.port();
  // QUrl gives -1 when the URL names no port. Port 8443 becomes ":8443"; 80 and 443 are dropped
  // whatever the scheme is.
  const QString portText = port < 0 || port == 80 || port == 443 || port == 0
                               ? QString()
                               : QStringLiteral(":%1").arg(port);
  Json parameters = Json::object();
  parameters["url"] =
      toStd(url.scheme() + QStringLiteral("://") + url.host() + portText + url.path());
  if (extraParameters.is_object())
    for (auto it = extraParameters.begin(); it != extraParameters.end(); ++it)
      parameters[it.key()] = it.value();
  return parameters;
}

}  // namespace app

/*
 * Builds links from a remote base value and a list of query items. The two public link builders
 * check their code first and leave the encoding and joining to linkWithQuery.
 */
#include "share_links.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <QStringList>
#include <QUrl>

namespace app {

QString encodeQueryComponent(const QString& text) {
  QByteArray encoded = QUrl::toPercentEncoding(text);
  // Safe to replace afterwards, because a literal plus is already "%2B" by now: "a b+c" becomes
  // "a%20b%2Bc", then "a+b%2Bc".
  encoded.replace("%20", "+");
  return QString::fromLatin1(encoded);
}

QString linkWithQuery(const QString& key, const QueryItems& query) {
  const std::optional<QString> base = service<RemoteConfig>().value(key);
  if (!base || query.isEmpty()) return {};
  QStringList pairs;
  pairs.reserve(query.size());
  for (const auto& [name, value] : query)
    pairs << encodeQueryComponent(name) + QLatin1Char('=') + encodeQueryComponent(value);
  // With the item u=7, "base" gives "base?u=7" and "base?x=1" gives "base?x=1&u=7".
  const QChar separator = base->contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
  return *base + separator + pairs.join(QLatin1Char('&'));
}

QString referralLink(const std::optional<QString>& uid) {
  if (!uid || uid->isEmpty()) return {};
  return linkWithQuery(QStringLiteral("referral_link"), {{QStringLiteral("u"), *uid}});
}

QString storeCreditShareLink(const QString& code, const QString& uid) {
  if (code.isEmpty()) return {};
  QueryItems query{{QStringLiteral("sc"), code}};
  if (!uid.isEmpty()) query.append({QStringLiteral("u"), uid});
  return linkWithQuery(QStringLiteral("store_credit_link"), query);
}

}  // namespace app

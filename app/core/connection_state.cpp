#include "connection_state.h"

#include "models/record_text.h"
#include "preference_store.h"

namespace app {

void ConnectionService::loadIpFactsCache(const PreferenceStore& preferences) {
  std::optional<QString> text;
  try {
    text = preferences.getString(QStringLiteral("ip_meta_cache"));
  } catch (const PreferenceTypeError&) {
    return;
  }
  if (!text) return;
  const Json cache = parseJson(text->toUtf8());
  if (!cache.is_object()) return;
  try {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (!it.value().is_object()) continue;
      QVariantMap facts = jsonToVariant(it.value()).toMap();
      for (const char* timeKey : {"country_at", "isp_at"}) {
        const Json& v = memberOf(it.value(), timeKey);
        if (v.is_number_integer()) facts.insert(QLatin1String(timeKey), QDateTime::fromMSecsSinceEpoch(v.get<qint64>()));
      }
      const QString address = QString::fromStdString(it.key());
      ipFacts.insert(address, facts);
      lastKnownIp = address;
      lastKnownIsp = optionalText(it.value(), "isp").value_or(QString());
      lastKnownIspKeyword = optionalText(it.value(), "isp_keyword").value_or(QString());
      ipFactsCached = true;
      lastKnownFromCache = true;
    }
  } catch (...) {
    // The entries after a broken one are ignored.
  }
}

}  // namespace app

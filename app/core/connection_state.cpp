#include "connection_state.h"

#include "core_settings.h"

#include "models/record_text.h"
#include "preference_store.h"
#include "service_locator.h"
#include "startup.h"
#include "vpn_channel.h"

namespace app {

void ConnectionService::loadIpFactsCache(const PreferenceStore& preferences) {
  std::optional<QString> text;
  try {
    text = preferences.find(pref::kIpMetaCache);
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
        if (v.is_number_integer())
          facts.insert(QLatin1String(timeKey), QDateTime::fromMSecsSinceEpoch(v.get<qint64>()));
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

QCoro::Task<> ConnectionService::requestAccess() {
  setStartupStage(24.0);
  try {
    const QString accessMethod = QStringLiteral("access");
    const platform::MethodReply reply = co_await callVpnMethod(accessMethod);
    if (reply.isSuccess())
      accessCode = reply.value.isValid() && !reply.value.isNull()
                       ? std::optional<QString>(reply.value.toString())
                       : std::nullopt;
    else if (reply.isError())
      accessCode = reply.code;
    else
      accessCode = QStringLiteral("2000");
  } catch (...) {
    accessCode = QStringLiteral("2000");
  }
  setStartupStage(25.0);
}

QCoro::Task<> ConnectionService::disconnect() {
  try {
    const QString offMethod = QStringLiteral("off");
    const VpnAnswer answer = co_await invokeVpnMethod(offMethod);
    if (answer.ok()) tunnelUp = false;
  } catch (...) {
  }
}

QCoro::Task<> ConnectionService::refreshStatus(std::optional<bool> fallback, bool checkInternet,
                                               bool notify) {
  Q_UNUSED(checkInternet);
  try {
    const QString getStatusMethod = QStringLiteral("get_status");
    const platform::MethodReply reply = co_await callVpnMethod(getStatusMethod);
    if (reply.isSuccess() && reply.value.typeId() == QMetaType::Bool)
      tunnelUp = reply.value.toBool();
    else if (fallback)
      tunnelUp = *fallback;
  } catch (...) {
    if (fallback) tunnelUp = *fallback;
  }
  if (notify) Q_EMIT changed();
}

QCoro::Task<> ConnectionService::loadTunnelProperties() { co_return; }

QCoro::Task<> ConnectionService::sendTokenToNative() { co_return; }

std::optional<QString> ConnectionService::storedSplitFilter() const {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return std::nullopt;
  try {
    return prefs->find(pref::kSplitModeFilter);
  } catch (const PreferenceTypeError&) {
    return std::nullopt;
  }
}

void ConnectionService::setSplitFilter(const QString& filter) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs || storedSplitFilter() == filter) return;
  prefs->set(pref::kSplitModeFilter, filter);
  Q_EMIT changed();
}

QCoro::Task<> ConnectionService::applyRoutingMode() { co_return; }

bool ConnectionService::isGlobalMode() const {
  return storedSplitFilter().value_or(QString()).isEmpty();
}

}  // namespace app

/*
 * Asks outside web services for the public address, its country and its network details, and turns
 * a failed exchange into an empty result. fetchData makes the request and catches what it throws,
 * fetchText adds the conversion to trimmed text, and the public fetch functions choose the service
 * and handle the answer. A failure travels back through a Json pointer in the shape of a backend
 * error, so that one function can report it. Countries found here go into NetworkFacts, which is
 * watched through a QPointer because it can be destroyed while a request runs.
 */
#include "ip_lookup.h"

#include "connection_settings.h"

#include "network_facts.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <QPointer>

namespace app {

namespace {

// Removes all trailing slashes, because the paths appended later begin with one.
QString trimmedBase(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

// A flag that is missing counts as on, and so does every flag when the configuration holds no
// object.
bool remoteLogFlagOn(const char* name) {
  const Json& flags = service<RemoteConfig>().remoteLogFlags;
  if (!flags.is_object() || !flags.contains(name)) return true;
  return isTruthy(flags[name]);
}

// Reports a failed geo lookup to the remote-log hook when the flags ask for it.
void reportIpGeoError(const QString& error, const Json& answer) {
  // The report goes out only when the general api_error flag is off. Without any flags both count
  // as on, so nothing is sent; {"api_error": false} alone is enough to send it.
  if (remoteLogFlagOn("api_error") || !remoteLogFlagOn("get_ip_geo_error")) return;
  QString reason = QStringLiteral("Unknown reason");
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    const Json& r = memberOf(answer["error"], "reason");
    if (!r.is_null()) reason = textForm(r);
  }
  reportDomainFailure(Json{{"message", toStd(QStringLiteral("Error fetching IP geo: ") + error)},
                           {"reason", toStd(reason)}});
}

// Builds the same nesting of error and reason that reportIpGeoError reads, so local failures and
// backend answers are reported alike.
Json failureAnswer(const QString& reason) { return Json{{"error", {{"reason", toStd(reason)}}}}; }

GetOptions getOptions(std::optional<Milliseconds> timeout) {
  GetOptions options;
  options.timeout = timeout;
  return options;
}

// The answer's "data"; none for a failed exchange (`failure` holds the answer to report).
QCoro::Task<std::optional<Json>> fetchData(BackendApiClient& api, QString url,
                                           std::optional<Milliseconds> timeout, Json* failure) {
  // Stays empty when the request throws, which tells a raised failure from an answer that carries
  // an error.
  std::optional<ApiResult> result;
  QString raised;
  try {
    const GetOptions options = getOptions(timeout);
    result = co_await api.sendGet(url, false, false, true, options);
  } catch (const std::exception& e) {
    raised = QString::fromUtf8(e.what());
  } catch (...) {
    raised = QStringLiteral("unknown failure");
  }
  if (!result) {
    *failure = failureAnswer(raised);
    co_return std::nullopt;
  }
  if (result->isError()) {
    *failure = result->value();
    co_return std::nullopt;
  }
  co_return result->data();
}

// The answer's "data" as a text, trimmed; none for a failed exchange.
QCoro::Task<std::optional<QString>> fetchText(BackendApiClient& api, QString url,
                                              std::optional<Milliseconds> timeout, Json* failure) {
  const std::optional<Json> data = co_await fetchData(api, url, timeout, failure);
  if (!data) co_return std::nullopt;
  // A null answer gives an empty text, not nullopt, so the callers return it as empty without
  // reporting a failure.
  co_return data->is_null() ? QString() : textForm(*data).trimmed();
}

}  // namespace

QList<StunServerEntry> builtInStunServers() {
  QList<StunServerEntry> out;
  for (const QString& entry : read(settings::kStunServers)) out << parseStunServer(entry);
  return out;
}

QList<StunServerEntry> stunServerList() {
  const std::optional<QString> remote =
      service<RemoteConfig>().value(QStringLiteral("stun_servers"));
  // The built-in list stands in at each stage: no remote value, a value that is no JSON list, or a
  // list without entries.
  if (!remote || remote->isEmpty()) return builtInStunServers();
  const Json list = parseJson(remote->toUtf8());
  if (!list.is_array()) return builtInStunServers();
  QList<StunServerEntry> out;
  for (const Json& element : list) out << parseStunServer(textForm(element));
  return out.isEmpty() ? builtInStunServers() : out;
}

QString ipInfoUrl(bool ipv6) {
  return trimmedBase(read(ipv6 ? settings::kIpInfoV6Url : settings::kIpInfoUrl));
}
QString ipCountryUrl() { return trimmedBase(read(settings::kIpCountryUrl)); }
QString publicIpUrl() { return read(settings::kPublicIpUrl); }

QCoro::Task<QMap<QString, QString>> fetchIpInfo(BackendApiClient& api, NetworkFacts* facts,
                                                bool ipv6, std::optional<Milliseconds> timeout) {
  const QPointer<NetworkFacts> guard(facts);
  const QString url = ipInfoUrl(ipv6) + QStringLiteral("/json");
  Json failure;
  const std::optional<Json> data = co_await fetchData(api, url, timeout, &failure);
  if (data) {
    Json info = *data;
    // The data can be a text that itself holds the JSON, so it is parsed once more before the
    // object check.
    if (info.is_string()) info = parseJson(QByteArray::fromStdString(info.get<std::string>()));
    if (!info.is_object()) {
      failure = failureAnswer(QStringLiteral("the answer is not a JSON object"));
    } else {
      QMap<QString, QString> out;
      // All six keys are inserted even when the answer lacks them, so an empty map always means
      // failure.
      for (const char* key : {"ip", "country", "org", "loc", "city", "region"}) {
        const Json& v = memberOf(info, key);
        out.insert(QLatin1String(key), v.is_null() ? QString() : textForm(v));
      }
      // The error context and the country cache take only the answer to the plain request; an IPv6
      // answer is just returned, and its failure is not reported below.
      if (!ipv6) {
        Json context = Json::object();
        for (const char* key : {"ip", "hostname", "city", "region", "org"})
          if (info.contains(key) && !info[key].is_null()) context[key] = info[key];
        mergeServerContext(Json{{"ip_metadata", context}});
        const QString ip = out.value(QStringLiteral("ip")),
                      country = out.value(QStringLiteral("country"));
        if (guard && !ip.isEmpty() && !country.isEmpty())
          guard->storeCountry(ip, country, QStringLiteral("ipinfo"));
      }
      co_return out;
    }
  }
  if (!ipv6) reportIpGeoError(url, failure);
  co_return QMap<QString, QString>();
}

QCoro::Task<QString> fetchIpCountry(BackendApiClient& api, NetworkFacts* facts, QString ip,
                                    std::optional<Milliseconds> timeout) {
  const QPointer<NetworkFacts> guard(facts);
  if (facts) {
    // The cache is asked before the first suspension, while the caller's pointer is still valid;
    // after the request only the guard is used.
    const std::optional<QString> cached = facts->cachedCountry(ip);
    if (cached && !cached->isEmpty()) co_return *cached;
  }
  const QString url = ipCountryUrl() + QStringLiteral("/v1/ip/country/") + ip;
  Json failure;
  const std::optional<QString> country = co_await fetchText(api, url, timeout, &failure);
  if (!country) {
    reportIpGeoError(url, failure);
    co_return QString();
  }
  if (guard && !country->isEmpty()) guard->storeCountry(ip, *country, QStringLiteral("geojs"));
  co_return *country;
}

QCoro::Task<QString> fetchPublicIp(BackendApiClient& api, std::optional<Milliseconds> timeout) {
  const QString url = publicIpUrl();
  Json failure;
  const std::optional<QString> ip = co_await fetchText(api, url, timeout, &failure);
  if (!ip) {
    reportIpGeoError(url, failure);
    co_return QString();
  }
  co_return *ip;
}

}  // namespace app

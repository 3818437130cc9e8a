// The outside web services a client asks about its own network, each on a stand-in host of its
// own: the IP-information service ("/json", a JSON object), the country lookup
// ("/v1/ip/country/<ip>", the country code as plain text) and the public-IP service (its root,
// the caller's IPv4 address as plain text); and the internet-test endpoint, which answers any
// path with 204 (its delay and failures are the host's controls). The address a service
// reports is the stack's public address for the caller's family, or the caller's own address
// when none is set.

#include "routes.h"

#include <QHostAddress>

namespace devstack {

namespace {

QString callerAddress(const ConnectionAreas& a, const ApiRequest& request) {
  const bool v6 = QHostAddress(request.peer).protocol() == QAbstractSocket::IPv6Protocol;
  const QString configured = v6 ? a.publicIp6 : a.publicIp;
  return configured.isEmpty() ? request.peer : configured;
}

QString countryOf(const ConnectionAreas& a, const QString& ip) {
  const Json code = ConnectionAreas::lookup(a.countries, ip);
  return code.is_string() ? qs(code.get<std::string>()) : QString();
}

const QByteArray kText = QByteArrayLiteral("text/plain; charset=utf-8");

ApiReply ipInformation(const ConnectionAreas& a, const ApiRequest& request) {
  const QString ip = callerAddress(a, request);
  Json answer = {{"ip", ss(ip)}};
  const Json info = ConnectionAreas::lookup(a.ipInfo, ip);
  if (info.is_object())
    for (auto it = info.begin(); it != info.end(); ++it)
      if (it.key() != "ip") answer[it.key()] = it.value();
  if (!answer.contains("country")) {
    const QString country = countryOf(a, ip);
    if (!country.isEmpty()) answer["country"] = ss(country);
  }
  return ApiReply::page(QByteArray::fromStdString(answer.dump(2)) + '\n',
                        "application/json; charset=utf-8");
}

ApiReply countryLookup(const ConnectionAreas& a, const ApiRequest& request) {
  static const QString prefix = QStringLiteral("/v1/ip/country/");
  if (!request.path.startsWith(prefix)) return ApiReply::page("not found\n", kText, 404);
  const QString ip =
      QString::fromUtf8(QByteArray::fromPercentEncoding(request.path.mid(prefix.size()).toUtf8()));
  if (QHostAddress(ip).isNull()) return ApiReply::page("invalid ip\n", kText, 400);
  const QString country = countryOf(a, ip);
  return ApiReply::page((country.isEmpty() ? QByteArray("nil") : country.toUtf8()) + '\n', kText);
}

}  // namespace

void addWebServiceRoutes(Router& router, const QString& service, BackendState& state) {
  Router::Options open;
  open.requireSign = false;
  const ConnectionAreas& a = state.connection;
  if (service == QLatin1String("ipinfo")) {
    router.add(
        QStringLiteral("/json"), [&a](const ApiRequest& r) { return ipInformation(a, r); }, open);
  } else if (service == QLatin1String("country")) {
    router.setFallback([&a](const ApiRequest& r) { return countryLookup(a, r); }, open);
  } else if (service == QLatin1String("public_ip")) {
    router.add(
        QStringLiteral("/"),
        [&a](const ApiRequest& r) { return ApiReply::page(callerAddress(a, r).toUtf8(), kText); },
        open);
  } else if (service == QLatin1String("nettest")) {
    router.setFallback([](const ApiRequest&) { return ApiReply::page(QByteArray(), kText, 204); },
                       open);
  }
}

}  // namespace devstack

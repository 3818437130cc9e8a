/*
 * Gathers the address facts of a direct or a tunnelled connection and times TLS handshakes to a
 * configured list of hosts. Both address checks start their IPv6 lookup first, work through the
 * IPv4 sources in order and await the IPv6 part last, so the two overlap. Later sources fill in
 * only what is still empty, and a failed lookup comes back as an empty string, an empty list or
 * nullopt. The service can go away while a coroutine is suspended, so it is held through a
 * QPointer and tested again before later use.
 */
#include "check_ip.h"

#include "country_tables.h"
#include "diagnostics_settings.h"

#include "app/backend/api_client.h"
#include "app/connection/connection_service.h"
#include "app/connection/ip_lookup.h"
#include "app/connection/network_facts.h"
#include "app/core/app_config.h"
#include "app/core/async_later.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QHostInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>

#include <memory>

namespace app {

namespace {

// The limits of a probe apply one after another: with 3 s for the name and two attempts of 3 s
// connect plus 3 s handshake, one target can take up to 15 s.
constexpr Milliseconds kTargetLookupLimit{3000};
constexpr Milliseconds kConnectLimit{3000};
constexpr Milliseconds kHandshakeLimit{3000};
constexpr Milliseconds kNodeLookupLimit{5000};
constexpr Milliseconds kIpv6InfoLimit{4000};
// Caps the whole IPv6 chain, whose steps can add up to more: a 5 s node lookup and a 4 s info
// request already make 9 s.
constexpr Milliseconds kIpv6LookupLimit{8000};

// Values that are not strings come back as their JSON text, so a port given as 443 or as "443"
// reads the same. A missing key, a null or a map that is no object gives "".
QString jsonText(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) return {};
  const Json& v = map[key];
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return {};
  return QString::fromStdString(v.dump());
}

bool inV4(quint32 ip, quint32 net, int bits) {
  const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

std::shared_ptr<BackendApiClient> api() { return backendApi(); }

QString nodeText(const std::optional<QVariantMap>& node, const char* key) {
  if (!node) return {};
  return node->value(QString::fromLatin1(key)).toString().trimmed();
}

// One attempt: TCP connect (3 s), then the TLS handshake with the host's name verified (3 s);
// nothing is sent. The elapsed whole milliseconds, or none.
QCoro::Task<std::optional<int>> handshakeAttempt(QHostAddress address, quint16 port, QString host) {
  // The handlers below refer to locals of this coroutine and use the event as their context. The
  // event is declared after the socket and so destroyed before it, which disconnects them before
  // the socket is torn down.
  auto socket = std::make_unique<QSslSocket>();
  // The connection goes to an address already resolved, so the certificate has to be checked
  // against the host name instead.
  socket->setPeerVerifyName(host);
  AsyncEvent done;
  bool decided = false;
  bool encrypted = false;
  // The first outcome wins; a later signal, such as the socket error that follows a certificate
  // error or the abort below, changes nothing.
  auto decide = [&](bool ok) {
    if (decided) return;
    decided = true;
    encrypted = ok;
    setLater(&done);
  };
  QPointer<ClockTimer> limit = singleShot(kConnectLimit, &done, [&] { decide(false); });
  QSslSocket* s = socket.get();
  QObject::connect(s, &QSslSocket::connected, &done, [&] {
    // The connect timer must stop here, or it would fail a handshake still within its own limit. A
    // connect that took 2.9 s leaves the handshake until 5.9 s.
    if (limit) limit->stop();
    limit = singleShot(kHandshakeLimit, &done, [&] { decide(false); });
  });
  QObject::connect(s, &QSslSocket::encrypted, &done, [&] { decide(true); });
  QObject::connect(s, &QSslSocket::errorOccurred, &done, [&] { decide(false); });
  // Certificate errors are not ignored, so a host whose certificate fails verification has no time
  // at all.
  QObject::connect(s, &QSslSocket::sslErrors, &done, [&] { decide(false); });
  // The time covers TCP connect and TLS together but not the name lookup. The division drops
  // fractions: 41,900,000 ns gives 41 ms.
  const qint64 startNs = clock().monotonicNs();
  s->connectToHostEncrypted(address.toString(), port, host);
  co_await done.wait();
  const qint64 elapsedMs = (clock().monotonicNs() - startNs) / 1000000;
  s->abort();
  if (!encrypted) co_return std::nullopt;
  co_return int(elapsedMs);
}

// Asks the listed servers one at a time and returns the first usable answer, or "" when none has
// one. With ipv6Only, an answer that is not an IPv6 address is passed over and the next server is
// asked, since preferIpv6 is only a preference.
QCoro::Task<QString> stunAnswerFrom(TunnelConnectionService& service, bool viaTunnel,
                                    bool preferIpv6, bool ipv6Only) {
  QPointer<TunnelConnectionService> guard(&service);
  for (const StunServerEntry& entry : stunServerList()) {
    if (!guard) co_return QString();
    const QString ip =
        co_await service.facts().stunRequest(entry.port, entry.host, viaTunnel, preferIpv6);
    if (ip.isEmpty()) continue;
    if (!ipv6Only) co_return ip;
    QHostAddress parsed;
    if (parsed.setAddress(ip) && parsed.protocol() == QAbstractSocket::IPv6Protocol) co_return ip;
  }
  co_return QString();
}

}  // namespace

std::optional<CheckTarget> CheckTarget::fromMap(const Json& map) {
  CheckTarget t;
  t.name = jsonText(map, "name").trimmed();
  t.host = jsonText(map, "host").trimmed();
  // Name and host are required. Leaving here also covers input that is no object, because both
  // texts are then empty.
  if (t.name.isEmpty() || t.host.isEmpty()) return std::nullopt;
  bool ok = false;
  const int port = jsonText(map, "port").trimmed().toInt(&ok);
  // Only a missing or unreadable port becomes 443; another number is kept, and probeTarget then
  // gives no result for it.
  t.port = ok ? port : 443;
  if (map.contains("domestic")) {
    const Json& d = map["domestic"];
    t.domestic =
        (d.is_boolean() && d.get<bool>()) || (d.is_string() && d.get<std::string>() == "true");
  }
  return t;
}

// Names and hosts are paired by position, so the order of the setting matters. A short list or a
// blank entry drops just its own row, without shifting the names after it; the first four rows are
// the domestic ones.
QList<CheckTarget> defaultCheckTargets() {
  static const char* const names[] = {"Bilibili", "WeChat",     "Taobao",  "Douyin",
                                      "GitHub",   "Cloudflare", "YouTube", "jsDelivr"};
  const QStringList hosts = read(settings::kCheckTargetHosts);
  QList<CheckTarget> out;
  for (int i = 0; i < 8; ++i) {
    const QString host = hosts.value(i).trimmed();
    if (host.isEmpty()) continue;
    out << CheckTarget{QString::fromLatin1(names[i]), host, 443, i < 4};
  }
  return out;
}

// Parsing does not throw: malformed text yields a value that is no array and so leads to the
// defaults. One entry that is no object rejects the whole list, while an object without a name or
// host is merely skipped. If nothing remains, the defaults are used.
QList<CheckTarget> loadCheckTargets() {
  const QString text =
      service<RemoteConfig>().value(QStringLiteral("check_ip_conn_targets"), QString());
  if (text.trimmed().isEmpty()) return defaultCheckTargets();
  const Json list = Json::parse(text.toStdString(), nullptr, false);
  if (!list.is_array()) return defaultCheckTargets();
  QList<CheckTarget> out;
  for (const Json& entry : list) {
    if (!entry.is_object()) return defaultCheckTargets();
    if (auto t = CheckTarget::fromMap(entry)) out << *t;
  }
  return out.isEmpty() ? defaultCheckTargets() : out;
}

// "AS64500 Example Net" gives "AS64500" and "Example Net". Without a leading number followed by a
// space and more text, the number is empty and the whole trimmed text is the second part.
std::pair<QString, QString> splitAsnOrg(const QString& org) {
  static const QRegularExpression pattern(QStringLiteral("^(AS\\d+)\\s+(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
  const QString text = org.trimmed();
  const QRegularExpressionMatch m = pattern.match(text);
  if (m.hasMatch()) return {m.captured(1), m.captured(2).trimmed()};
  return {QString(), text};
}

// Gives both coordinates or neither: "52.5, 13.4" is read, while "52.5" or "52.5,x" yields two
// empty values.
std::pair<std::optional<double>, std::optional<double>> parseLatLon(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != 2) return {};
  bool okLat = false, okLon = false;
  const double lat = parts[0].trimmed().toDouble(&okLat);
  const double lon = parts[1].trimmed().toDouble(&okLon);
  if (!okLat || !okLon) return {};
  return {lat, lon};
}

bool isPublicIpv6(const QString& address) {
  QHostAddress a;
  if (!a.setAddress(address.trimmed()) || a.protocol() != QAbstractSocket::IPv6Protocol)
    return false;
  const Q_IPV6ADDR bytes = a.toIPv6Address();
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return true;
  return false;
}

bool isRefusedTargetAddress(const QHostAddress& address) {
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (address.protocol() == QAbstractSocket::IPv4Protocol || mapped) {
    return inV4(v4, 0x00000000, 8) ||   // unspecified ("this network")
           inV4(v4, 0x0A000000, 8) ||   // private
           inV4(v4, 0x64400000, 10) ||  // shared address space
           inV4(v4, 0x7F000000, 8) ||   // loopback
           inV4(v4, 0xA9FE0000, 16) ||  // link-local
           inV4(v4, 0xAC100000, 12) ||  // private
           inV4(v4, 0xC0A80000, 16) ||  // private
           inV4(v4, 0xE0000000, 4) ||   // multicast
           v4 == 0xFFFFFFFF;
  }
  // A null address has neither protocol and is refused here.
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return true;
  const Q_IPV6ADDR b = address.toIPv6Address();
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero &= b[i] == 0;
  if (zero) return true;                                   // unspecified
  if (address.isLoopback()) return true;                   // ::1
  if (b[0] == 0xFF) return true;                           // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match; the mask in the
  // next test ignores the lowest bit and so takes both fc and fd.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  return false;
}

// An address literal is returned at once without a lookup. A failed lookup and one that ran out of
// time look the same to the caller: an empty list.
QCoro::Task<QList<QHostAddress>> resolveName(QString name, Milliseconds limit) {
  QHostAddress literal;
  if (literal.setAddress(name)) co_return QList<QHostAddress>{literal};
  // The event and the result belong to this coroutine; the callbacks only point at them (a
  // callback that owned the event would delete its own timer).
  auto done = std::make_unique<AsyncEvent>();
  // The optional tells "no answer yet" from "answered with nothing", so whichever of lookup and
  // timer comes first sets the result and the other leaves it alone.
  auto result = std::make_shared<std::optional<QList<QHostAddress>>>();
  QPointer<AsyncEvent> event(done.get());
  std::weak_ptr<std::optional<QList<QHostAddress>>> slot = result;
  QHostInfo::lookupHost(name, done.get(), [event, slot](const QHostInfo& info) {
    auto r = slot.lock();
    if (!r || !event) return;
    if (!*r) *r = info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{};
    setLater(event);
  });
  singleShot(limit, done.get(), [event, slot] {
    auto r = slot.lock();
    if (!r || !event) return;
    if (!*r) *r = QList<QHostAddress>{};
    setLater(event);
  });
  co_await done->wait();
  co_return result->value_or(QList<QHostAddress>{});
}

QCoro::Task<std::optional<int>> probeTarget(CheckTarget target) {
  if (target.port != 443) co_return std::nullopt;
  const QList<QHostAddress> addresses = co_await resolveName(target.host, kTargetLookupLimit);
  if (addresses.isEmpty()) co_return std::nullopt;
  // The first IPv4 address is preferred; without one, the first address of the list is used.
  QHostAddress address = addresses.first();
  for (const QHostAddress& a : addresses)
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
      address = a;
      break;
    }
  // The resolved address is tested, not the name, and the same address goes to the handshake, so
  // the name is not resolved again in between.
  if (isRefusedTargetAddress(address)) co_return std::nullopt;
  // The better of two attempts made in turn counts: 80 and 55 ms give 55, one failure and 70 ms
  // give 70, two failures give none.
  std::optional<int> best;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<int> t =
        co_await handshakeAttempt(address, quint16(target.port), target.host);
    if (t && (!best || *t < *best)) best = t;
  }
  co_return best;
}

// Literals come first, status_ip before ip, and need no lookup. Otherwise a name is resolved,
// taken from ip, then host, then status_ip; an IPv4 result is preferred over the first one in the
// list.
QCoro::Task<QString> nodeIpv4Address(std::optional<QVariantMap> node) {
  if (!node) co_return QString();
  for (const char* key : {"status_ip", "ip"}) {
    const QString text = nodeText(node, key);
    QHostAddress a;
    if (!text.isEmpty() && a.setAddress(text)) co_return text;
  }
  QString name = nodeText(node, "ip");
  if (name.isEmpty()) name = nodeText(node, "host");
  if (name.isEmpty()) name = nodeText(node, "status_ip");
  if (name.isEmpty()) co_return QString();
  const QList<QHostAddress> addresses = co_await resolveName(name, kNodeLookupLimit);
  for (const QHostAddress& a : addresses)
    if (a.protocol() == QAbstractSocket::IPv4Protocol) co_return a.toString();
  co_return addresses.isEmpty() ? QString() : addresses.first().toString();
}

QCoro::Task<QString> nodeIpv6Address(TunnelConnectionService& service,
                                     std::optional<QVariantMap> node) {
  // Without the node's IPv6 flag and forced routing there is no answer, and no lookup is made.
  if (!node || node->value(QStringLiteral("ipv6_enable")).toString() != QLatin1String("true") ||
      !service.forceRouting())
    co_return QString();
  for (const char* key : {"status_ip", "ip"}) {
    const QString text = nodeText(node, key);
    // Going through QHostAddress gives one spelling: "2001:DB8:0:0::1" becomes "2001:db8::1".
    if (isPublicIpv6(text)) co_return QHostAddress(text).toString();
  }
  QString name = nodeText(node, "ip");
  if (name.isEmpty()) name = nodeText(node, "host");
  if (name.isEmpty()) name = nodeText(node, "status_ip");
  if (name.isEmpty()) co_return QString();
  const QList<QHostAddress> addresses = co_await resolveName(name, kNodeLookupLimit);
  for (const QHostAddress& a : addresses)
    if (a.protocol() == QAbstractSocket::IPv6Protocol && isPublicIpv6(a.toString()))
      co_return a.toString();
  co_return QString();
}

QCoro::Task<QString> stunIpv6Direct(TunnelConnectionService& service) {
  return stunAnswerFrom(service, false, true, true);
}

QCoro::Task<QString> tunnelStunIpv4(TunnelConnectionService& service) {
  // This function is no coroutine itself, so a tunnel that is down needs a small one that finishes
  // with "". The lambda captures nothing, so its task does not depend on the temporary.
  if (!service.tunnelUp()) return []() -> QCoro::Task<QString> { co_return QString(); }();
  return stunAnswerFrom(service, true, false, false);
}

QCoro::Task<QString> tunnelStunIpv6(TunnelConnectionService& service) {
  return stunAnswerFrom(service, true, true, true);
}

namespace {

QCoro::Task<Ipv6Facts> ipv6DirectBody(QPointer<TunnelConnectionService> service) {
  Ipv6Facts f;
  if (!service) co_return f;
  QString ip = co_await stunIpv6Direct(*service);
  QMap<QString, QString> info;
  // Asked even when STUN has answered, because the network number and operator come from its org
  // entry; its address is just the fallback.
  if (auto client = api()) info = co_await fetchIpInfo(*client, nullptr, true, kIpv6InfoLimit);
  if (ip.isEmpty()) ip = info.value(QStringLiteral("ip"));
  if (ip.isEmpty()) co_return f;
  const auto [asn, isp] = splitAsnOrg(info.value(QStringLiteral("org")));
  f.ip = ip;
  f.asn = asn;
  f.isp = isp;
  co_return f;
}

QCoro::Task<Ipv6Facts> ipv6TunnelledBody(QPointer<TunnelConnectionService> service,
                                         std::optional<QVariantMap> node) {
  Ipv6Facts f;
  if (!service) co_return f;
  QString ip = co_await tunnelStunIpv6(*service);
  bool server = false;
  // The service is tested again because it may have gone during the STUN wait. Only an address
  // taken from the node is marked as the server's; one from STUN or from the info request is not.
  if (ip.isEmpty() && service) {
    ip = co_await nodeIpv6Address(*service, node);
    server = !ip.isEmpty();
  }
  QMap<QString, QString> info;
  if (auto client = api()) info = co_await fetchIpInfo(*client, nullptr, true, kIpv6InfoLimit);
  if (ip.isEmpty()) ip = info.value(QStringLiteral("ip"));
  if (ip.isEmpty()) co_return Ipv6Facts{};
  const auto [asn, isp] = splitAsnOrg(info.value(QStringLiteral("org")));
  f.ip = ip;
  f.serverAddress = server;
  f.asn = asn;
  f.isp = isp;
  co_return f;
}

}  // namespace

// Keeps the IPv6 operator only when its number is known and differs from the IPv4 one: AS64500 for
// both clears it, AS64501 against AS64500 keeps it. The IPv4 number and the IPv6 facts must be
// filled in before the call.
void keepIpv6Details(AddressFacts& facts) {
  if (facts.ipv6.asn.isEmpty() || facts.ipv6.asn == facts.asn) {
    facts.ipv6.isp.clear();
    facts.ipv6.asn.clear();
  }
}

QCoro::Task<Ipv6Facts> lookupIpv6Direct(TunnelConnectionService& service) {
  // The facts are returned only at the end of the chain, so when the limit passes the result is
  // empty, even if an address had been found by then.
  auto facts = co_await awaitWithin(ipv6DirectBody(&service), kIpv6LookupLimit);
  co_return facts.value_or(Ipv6Facts{});
}

QCoro::Task<Ipv6Facts> lookupIpv6Tunnelled(TunnelConnectionService& service,
                                           std::optional<QVariantMap> node) {
  auto facts = co_await awaitWithin(ipv6TunnelledBody(&service, node), kIpv6LookupLimit);
  co_return facts.value_or(Ipv6Facts{});
}

QCoro::Task<AddressFacts> checkDirect(TunnelConnectionService& service) {
  QPointer<TunnelConnectionService> guard(&service);
  // The task starts running here and is awaited at the end, so its limit of up to 8 s overlaps the
  // IPv4 requests instead of adding to them.
  auto ipv6 = lookupIpv6Direct(service);
  AddressFacts f;
  const std::pair<QString, QString> stun = co_await service.facts().lookupIpViaStun();
  QString ipv4 = stun.first;
  auto client = api();
  QMap<QString, QString> info;
  if (client) info = co_await fetchIpInfo(*client, guard ? &guard->facts() : nullptr);
  // The order of the fallbacks matters: the live answers are tried first, and the addresses the
  // service already holds only once those are all empty.
  if (ipv4.isEmpty()) ipv4 = info.value(QStringLiteral("ip"));
  if (ipv4.isEmpty() && client) ipv4 = co_await fetchPublicIp(*client);
  if (ipv4.isEmpty() && guard) ipv4 = guard->facts().currentIp();
  if (ipv4.isEmpty() && guard) ipv4 = guard->facts().lastKnownIp();
  QString country = info.value(QStringLiteral("country"));
  // A separate country request is made only when the info lacks one and there is an address to ask
  // about.
  if (country.isEmpty() && !ipv4.isEmpty() && client)
    country = co_await fetchIpCountry(*client, guard ? &guard->facts() : nullptr, ipv4);
  f.ipv4 = ipv4;
  f.countryCode = safeCountryCode(country);
  std::tie(f.latitude, f.longitude) = parseLatLon(info.value(QStringLiteral("loc")));
  std::tie(f.asn, f.isp) = splitAsnOrg(info.value(QStringLiteral("org")));
  f.city = info.value(QStringLiteral("city"));
  f.region = info.value(QStringLiteral("region"));
  f.ipv6 = co_await std::move(ipv6);
  keepIpv6Details(f);
  co_return f;
}

QCoro::Task<AddressFacts> checkTunnelled(TunnelConnectionService& service,
                                         std::optional<QVariantMap> node, QString regionKey) {
  QPointer<TunnelConnectionService> guard(&service);
  // With masking on, neither the country code nor the coordinates are filled in. Otherwise both
  // derive from the region key, not from the info request.
  const bool masked = app::service<RemoteConfig>().regionMasking;
  const QString code = safeCountryCode(regionCountryCode(regionKey, true));
  const std::optional<std::pair<double, double>> centre =
      masked ? std::nullopt : countryCentre(code);
  auto ipv6 = lookupIpv6Tunnelled(service, node);
  AddressFacts f;
  // The tunnel's STUN answer stands for the address only when it is one: anything else the
  // host hands back is no address to show, and the node's address takes its place.
  QString ipv4 = co_await tunnelStunIpv4(service);
  QHostAddress parsed;
  if (!ipv4.isEmpty() &&
      !(parsed.setAddress(ipv4) && parsed.protocol() == QAbstractSocket::IPv4Protocol))
    ipv4.clear();
  if (ipv4.isEmpty()) {
    ipv4 = co_await nodeIpv4Address(node);
    // Set only when the node really supplied an address, so an empty result is not labelled as the
    // server's.
    f.ipv4IsServer = !ipv4.isEmpty();
  }
  QMap<QString, QString> info;
  if (auto client = api()) info = co_await fetchIpInfo(*client, guard ? &guard->facts() : nullptr);
  // Only the operator is taken from the info here; its address does not replace an empty ipv4.
  std::tie(f.asn, f.isp) = splitAsnOrg(info.value(QStringLiteral("org")));
  f.ipv4 = ipv4;
  f.countryCode = masked ? QString() : code;
  if (centre) {
    f.latitude = centre->first;
    f.longitude = centre->second;
  }
  f.ipv6 = co_await std::move(ipv6);
  keepIpv6Details(f);
  co_return f;
}

// Gives two lower-case letters or "": " DE " becomes "de", while "DEU" and "D1" become empty.
QString safeCountryCode(const QString& code) {
  static const QRegularExpression two(QStringLiteral("^[a-z]{2}$"));
  const QString lower = code.trimmed().toLower();
  return two.match(lower).hasMatch() ? lower : QString();
}

}  // namespace app

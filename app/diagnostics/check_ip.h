#pragma once
// The check-IP page's lookups: the public IPv4 and IPv6 addresses seen from outside (one way
// while the tunnel is down, another while it is up), their ISP, autonomous system and place,
// and the reachability of well-known domestic and international sites (a TCP connect and a TLS
// handshake to port 443, the better of two attempts). Every lookup reports a failure as an
// empty result; nothing here throws to the page.
//
// Targets come from the remote "check_ip_conn_targets" (a JSON list of {name, host, port,
// domestic}), else the built-in ones. Only port 443 is ever dialled, and a target whose name
// resolves to a loopback, private, link-local, shared (100.64.0.0/10), unspecified or
// multicast address is not dialled at all (it shows as a time-out): a remote list must not
// make the application knock on the user's own network.

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <tuple>
#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

class TunnelConnectionService;

struct CheckTarget {
  QString name;
  QString host;
  int port = 443;
  bool domestic = true;

  // A target of a remote entry; none without a name or a host.
  static std::optional<CheckTarget> fromMap(const Json& map);
  bool operator==(const CheckTarget&) const = default;
};

// The built-in targets, in order (hosts: setting "diagnostics.check_target_hosts").
QList<CheckTarget> defaultCheckTargets();
// The remote list when it decodes to at least one target, else the built-in ones.
QList<CheckTarget> loadCheckTargets();

// "AS123 Name" gives ("AS123", "Name"); any other text ("", the whole text trimmed).
std::pair<QString, QString> splitAsnOrg(const QString& org);
// "lat,lon" of two decimal numbers; none for anything else.
std::pair<std::optional<double>, std::optional<double>> parseLatLon(const QString& text);
// An IPv6 address of 16 bytes with one of its first ten bytes not zero (so not the unspecified
// or loopback address, nor an IPv4-mapped one).
bool isPublicIpv6(const QString& address);
// Addresses a target may not be dialled at: loopback, private, link-local, 100.64.0.0/10,
// unspecified, multicast (also their IPv4-mapped forms and the IPv6 unique-local range).
bool isRefusedTargetAddress(const QHostAddress& address);

// The best of two attempts in whole milliseconds; none when both failed, the name did not
// resolve within 3 s, or the target is refused.
QCoro::Task<std::optional<int>> probeTarget(CheckTarget target);

// The first address of a name within `limit`: IPv4 first unless `ipv6Only`; empty on failure.
QCoro::Task<QList<QHostAddress>> resolveName(QString name, Milliseconds limit);

// Addresses of the selected node (its selection map: "host", "ip", "status_ip",
// "ipv6_enable").
QCoro::Task<QString> nodeIpv4Address(std::optional<QVariantMap> node);
QCoro::Task<QString> nodeIpv6Address(TunnelConnectionService& service,
                                     std::optional<QVariantMap> node);
// STUN answers: direct IPv6 (in the application's own process), and through the tunnel.
QCoro::Task<QString> stunIpv6Direct(TunnelConnectionService& service);
QCoro::Task<QString> tunnelStunIpv4(TunnelConnectionService& service);
QCoro::Task<QString> tunnelStunIpv6(TunnelConnectionService& service);

struct Ipv6Facts {
  QString ip, isp, asn;
  bool serverAddress = false;
};
QCoro::Task<Ipv6Facts> lookupIpv6Direct(TunnelConnectionService& service);
QCoro::Task<Ipv6Facts> lookupIpv6Tunnelled(TunnelConnectionService& service,
                                           std::optional<QVariantMap> node);

// What one address check found.
struct AddressFacts {
  QString ipv4, city, region, countryCode, isp, asn;
  bool ipv4IsServer = false;
  std::optional<double> latitude, longitude;
  Ipv6Facts ipv6;
};
// IPv6 facts are kept apart only when IPv6 leaves through another autonomous system: else its
// ISP and ASN are dropped.
void keepIpv6Details(AddressFacts& facts);
QCoro::Task<AddressFacts> checkDirect(TunnelConnectionService& service);
QCoro::Task<AddressFacts> checkTunnelled(TunnelConnectionService& service,
                                         std::optional<QVariantMap> node, QString regionKey);

// The approximate centre of a country (lower-case code) as (latitude, longitude); none for an
// unknown code.
std::optional<std::pair<double, double>> countryCentre(const QString& code);
// The English name of a country (lower-case code); empty for an unknown code.
QString countryNameTable(const QString& code);
// A country code from outside, lower-cased; empty unless it is two letters a-z.
QString safeCountryCode(const QString& code);

}  // namespace app

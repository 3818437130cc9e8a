#pragma once
// The settings (configuration file, platform/config) and preferences (app/core/pref.h) of the
// connection folder, each with its type, built-in value and whether it is sensitive. Nothing
// else spells these keys. The outside
// services have no real built-in hosts: the values are ".invalid" placeholders that the
// development stack's client.json points at loopback.

#include "app/core/pref.h"

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app {
namespace settings {

using platform::Setting;

// Asked in this order when the remote "stun_servers" is missing, empty or unreadable:
// host, host:port or [IPv6]:port (port 3478 when none).
inline const Setting<QStringList> kStunServers{
    "connection.stun_servers",
    {QStringLiteral("stun1.plenvik.invalid:3478"), QStringLiteral("stun2.plenvik.invalid:3478"),
     QStringLiteral("stun3.plenvik.invalid:3478"), QStringLiteral("stun4.plenvik.invalid:3478"),
     QStringLiteral("stun5.plenvik.invalid:3478")}};
// The IP-information service (asked at "/json"), on its host of both protocols and of IPv6 only.
inline const Setting<QString> kIpInfoUrl{"connection.ip_info_url",
                                         QStringLiteral("https://ipinfo.plenvik.invalid")};
inline const Setting<QString> kIpInfoV6Url{"connection.ip_info_v6_url",
                                           QStringLiteral("https://v6.ipinfo.plenvik.invalid")};
// The country lookup, asked at "/v1/ip/country/" + the address.
inline const Setting<QString> kIpCountryUrl{"connection.ip_country_url",
                                            QStringLiteral("https://geo.plenvik.invalid")};
// The public-IP service, asked at this address as it is.
inline const Setting<QString> kPublicIpUrl{"connection.public_ip_url",
                                           QStringLiteral("https://ip.plenvik.invalid")};
// Sent with "on" when the remote "core_dns_server" is empty or not an IPv4 address.
inline const Setting<QString> kDefaultDnsServer{"connection.default_dns_server",
                                                QStringLiteral("1.1.1.1")};
// The identifiers of the tunnel core's two guest-proof properties.
inline const Setting<QString> kTunnelPropertyFirst{
    "connection.tunnel_property_first", QStringLiteral("5d1c0e6f2a7b48e39c4f0b21a6d8e7c3"), true};
inline const Setting<QString> kTunnelPropertySecond{
    "connection.tunnel_property_second", QStringLiteral("a3f9e2d47b1c4e8f9a0b6c5d2e1f7a84"), true};
// The largest node-probe answer read, in bytes (a value of 0 or less counts as this one).
inline const Setting<qint64> kProbeAnswerLimit{"connection.probe_answer_limit", 65536};

}  // namespace settings

namespace pref {

// The proxy method is preferred over the tunnel device (helper mode).
inline const Pref<bool> kProxyPreferred{QStringLiteral("proxyPreferred"), false};
// The DNS mode sent with "on".
inline const Pref<QString> kDnsMode{QStringLiteral("dnsMode"), QStringLiteral("hide")};
// The saved split rule sets, as JSON text.
inline const Pref<QString> kSplitRouteRules{QStringLiteral("splitRouteRules")};

}  // namespace pref
}  // namespace app

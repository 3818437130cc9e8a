#pragma once
// Public IP and geo lookups: the STUN servers to ask and the three outside web services (the
// IP-information service, the country lookup and the public-IP service). Each operation asks
// one kind of service, never throws and reports a failure as an empty result. The addresses
// are settings ("connection.stun_servers", "connection.ip_info_url", "connection.ip_info_v6_url",
// "connection.ip_country_url", "connection.public_ip_url") that the development stack's
// client.json points at loopback.

#include "stun_client.h"

#include "app/core/clock.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;
class NetworkFacts;

// The built-in servers (setting "connection.stun_servers"), in their order.
QList<StunServerEntry> builtInStunServers();
// The remote "stun_servers" list (a JSON list as text) when it gives at least one entry,
// else the built-in servers. Never empty while the setting holds servers.
QList<StunServerEntry> stunServerList();

// The service addresses of the settings.
QString ipInfoUrl(bool ipv6 = false);
QString ipCountryUrl();
QString publicIpUrl();

// The keys "ip", "country", "org", "loc", "city" and "region" (empty texts for missing
// members), or an empty map on any failure. Without ipv6 the answer also goes into the
// error-report context and, with both "ip" and "country", into the country cache ("ipinfo").
QCoro::Task<QMap<QString, QString>> fetchIpInfo(BackendApiClient& api, NetworkFacts* facts,
                                                bool ipv6 = false,
                                                std::optional<Milliseconds> timeout = std::nullopt);
// The country code of an address (the fresh cached one first, then the country lookup, stored
// as "geojs"), or an empty text.
QCoro::Task<QString> fetchIpCountry(BackendApiClient& api, NetworkFacts* facts, QString ip,
                                    std::optional<Milliseconds> timeout = std::nullopt);
// The public IPv4 address, or an empty text.
QCoro::Task<QString> fetchPublicIp(BackendApiClient& api,
                                   std::optional<Milliseconds> timeout = std::nullopt);

}  // namespace app

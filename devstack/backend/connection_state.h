#pragma once
// What the connection areas of the development backend keep in memory: the node catalogue
// (nodes, region names, region records), the facts the outside services tell a client about
// its network (public addresses, ISP, country, IP information) and the guest path's settings
// and counters. The control endpoint changes all of it for tests.

#include "json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

namespace devstack {

class BackendState;

struct ConnectionAreas {
  // The node list as clients get it: the configured items, with the ports of the running node
  // servers filled in and the stack's own member ("devstack") removed. Items that are no
  // objects are kept, as a server might send them.
  Json nodes = Json::array();
  // Ids of the nodes only a caller whose token has the role "admin" gets.
  QStringList adminOnlyNodes;
  // The ports of the running node servers by node id (kept across reloads of the list).
  QHash<QString, quint16> nodePorts;
  QString nodeForm = QStringLiteral("auto");  // "auto" (by path), "current" or "legacy"
  QString nodeRefusal;
  Json regionNames = Json::object();    // language -> region key -> name
  Json regionRecords = Json::object();  // region key -> record ({"weight": ...})
  QString regionRefusal;

  // The network as the outside services see the client. An empty public address means the
  // address the request came from.
  QString publicIp;
  QString publicIp6;
  Json isp = Json::object();  // IP or "*" -> {"isp", "isp_keyword"}
  QString ispRefusal;
  Json countries = Json::object();  // IP or "*" -> country code
  Json ipInfo = Json::object();     // IP or "*" -> members of the IP-information answer

  // Guest sessions.
  QByteArray guestProofSecret;   // the key of the tunnel core's guest signature
  QStringList securityVersions;  // accepted "security_version" values
  int guestDeviceLimit = 3;      // sessions per device before "over limit guest"
  int guestRateRequests = 5;     // requests per client address within the window
  qint64 guestRateWindowMs = 60000;
  qint64 guestMinutes = 60;   // plan time of a guest session
  qint64 guestFlowBytes = 0;  // its data allowance
  QString guestRefusal;       // non-empty: every guest request is refused with it
  QHash<QString, int> guestSessionsByDevice;
  QHash<QString, std::deque<qint64>> guestRequestsByClient;

  // The time the rate limit counts in (tests may replace it).
  std::function<qint64()> now;

  // The first member of `table` that names `ip`, else its "*" member, else null.
  static Json lookup(const Json& table, const QString& ip);
};

// Makes `items` the node list: each object loses its "devstack" member (whose "admin_only"
// marks the node), and a "port" of "auto" (or 0) becomes the port of the node's running server
// as text (or number), "0" (or 0) when none runs.
void setNodeList(ConnectionAreas& areas, const Json& items);

// (Re)loads the connection areas of `state` from the stack's configuration, and their
// freshness stamps ("node_list", "node_regions").
void loadConnectionState(BackendState& state, const Json& config);

}  // namespace devstack

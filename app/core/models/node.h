#pragma once
// One server node of the node catalogue: its stored form and what the last probe found.

#include "app/core/json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace app {

// The texts that many records of one node list share (type, region, port, status, the ISP
// list...), each made once while the list is read, so that the records share one copy.
class NodeTexts {
 public:
  QString text(const std::string& utf8);
  QStringList keywords(const QString& isp);

 private:
  std::unordered_map<std::string, QString> texts_;
  QHash<QString, QStringList> keywords_;
};

struct Node {
  std::optional<QString> type, id, name, host, ip, statusIp, port, region, provider;
  qint64 maxOnline = 0;
  std::optional<QString> tlsMode, version;
  std::optional<Json> coreVersions;  // map text -> text
  std::optional<QString> dnsProtocol, linkupLimit, linkdownLimit;
  bool ipv6Enable = false;
  std::optional<QString> status;
  // "disable" is "true" or the status is "offline".
  bool disabled = false;
  std::optional<QStringList> ispKeywords;

  // What the probe found; never stored.
  std::optional<qint64> probeStartedAt;  // ms since the epoch; tells the current probe apart
  std::optional<qint64> rttMs;
  std::optional<qint64> serverDelayMs;
  std::optional<qint64> ispPenaltyMs;
  std::optional<QString> probeError;
  // Counts the probes of this record: two probes started in the same millisecond are still
  // told apart.
  quint64 probeSerial = 0;

  // Reads the fields in their stored order; a value that cannot be read ends the reading,
  // keeping what was read before it.
  static Node fromJson(const Json& map);
  // The same, sharing the texts that repeat across a list through `shared`.
  static Node fromJson(const Json& map, NodeTexts& shared);
  Json toJson() const;
  // "Node " + the printed form of the stored map.
  QString toString() const;

  // Same id, host, address and port.
  static bool sameEndpoint(const Node& a, const Node& b) {
    return a.id == b.id && a.host == b.host && a.ip == b.ip && a.port == b.port;
  }
};

// Nodes are shared between the catalogue's maps, the selection and running probes: a probe
// writes its findings into the record it was given.
using NodePtr = std::shared_ptr<Node>;

}  // namespace app

#pragma once
// One server node of the node catalogue, in its stored form.

#include "app/core/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace app {

struct Node {
  std::optional<QString> type, id, name, host, ip, statusIp, port, region, provider;
  qint64 maxOnline = 0;
  std::optional<QString> tlsMode, version;
  std::optional<Json> coreVersions;  // map text -> text
  std::optional<QString> dnsProtocol, linkupLimit, linkdownLimit;
  bool ipv6Enable = false;
  bool disable = false;
  std::optional<QString> status;
  std::optional<QStringList> isp;  // the ISP keywords

  static Node fromJson(const Json& map);
  Json toJson() const;
  // "Node " + the printed form of the stored map.
  QString toString() const;
};

}  // namespace app

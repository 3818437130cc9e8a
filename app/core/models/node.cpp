#include "node.h"

#include "record_text.h"

#include <cmath>
#include <stdexcept>

namespace app {

namespace {
// Truth values are read through their texts.
bool flag(const Json& map, const char* key) {
  return textForm(memberOf(map, key)) == QLatin1String("true");
}

// The value's text as a decimal number truncated toward zero; 0 when absent or no number. A
// number without an integer value (infinite, not a number) cannot be read.
qint64 truncatedNumber(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<qint64>();
  bool ok = false;
  const double d = textForm(value).trimmed().toDouble(&ok);
  if (!ok) return 0;
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
    throw std::invalid_argument("max_online has no integer value");
  return static_cast<qint64>(std::trunc(d));
}

void readFields(Node& n, const Json& map) {
  n.type = optionalText(map, "mode");
  if (!n.type) n.type = optionalText(map, "type");
  n.id = optionalText(map, "id");
  n.name = optionalText(map, "name");
  n.host = optionalText(map, "host");
  n.ip = optionalText(map, "ip");
  n.statusIp = optionalText(map, "status_ip");
  if (!n.statusIp || n.statusIp->isEmpty()) n.statusIp = n.ip;
  n.port = optionalText(map, "port");
  n.region = optionalText(map, "region");
  n.provider = optionalText(map, "provider");
  n.maxOnline = truncatedNumber(memberOf(map, "max_online"));
  n.tlsMode = optionalText(map, "tls_mode");
  n.version = optionalText(map, "version");
  if (const Json cores = memberOf(map, "core_versions"); cores.is_object()) {
    Json texts = Json::object();
    for (auto it = cores.begin(); it != cores.end(); ++it)
      texts[it.key()] = toStd(textForm(it.value()));
    n.coreVersions = texts;
  }
  n.dnsProtocol = optionalText(map, "dns_protocol");
  n.linkupLimit = optionalText(map, "linkup_limit");
  n.linkdownLimit = optionalText(map, "linkdown_limit");
  n.ipv6Enable = flag(map, "ipv6_enable");
  n.status = optionalText(map, "status");
  n.disabled = flag(map, "disable") || n.status == QLatin1String("offline");
  if (auto isp = optionalText(map, "isp")) {
    QStringList words;
    for (const QString& part : isp->split(QLatin1Char(','))) {
      const QString word = part.trimmed();
      if (!word.isEmpty()) words << word;
    }
    n.ispKeywords = words;
  }
}
}  // namespace

Node Node::fromJson(const Json& map) {
  Node n;
  if (!map.is_object()) return n;
  try {
    readFields(n, map);
  } catch (const std::exception&) {
    // The fields read so far stay; the truth values stay false.
    n.ipv6Enable = false;
    n.disabled = false;
  }
  return n;
}

Json Node::toJson() const {
  return Json{
      {"type", textJson(type)},
      {"id", textJson(id)},
      {"name", textJson(name)},
      {"host", textJson(host)},
      {"ip", textJson(ip)},
      {"status_ip", textJson(statusIp)},
      {"port", textJson(port)},
      {"region", textJson(region)},
      {"provider", textJson(provider)},
      {"max_online", maxOnline},
      {"tls_mode", textJson(tlsMode)},
      {"version", textJson(version)},
      {"core_versions", coreVersions ? *coreVersions : Json()},
      {"dns_protocol", textJson(dnsProtocol)},
      {"linkup_limit", textJson(linkupLimit)},
      {"linkdown_limit", textJson(linkdownLimit)},
      {"ipv6_enable", ipv6Enable},
      {"disable", disabled},
      {"status", textJson(status)},
      {"isp", ispKeywords ? Json(toStd(ispKeywords->join(QLatin1Char(',')))) : Json()},
  };
}

QString Node::toString() const { return QStringLiteral("Node ") + printedForm(toJson()); }

}  // namespace app

#include "node.h"

#include "record_text.h"

namespace app {

namespace {
// Truth values are read through their texts.
bool flag(const Json& map, const char* key) { return textForm(memberOf(map, key)) == QLatin1String("true"); }
}  // namespace

Node Node::fromJson(const Json& map) {
  Node n;
  if (!map.is_object()) return n;
  n.type = optionalText(map, "type");
  n.id = optionalText(map, "id");
  n.name = optionalText(map, "name");
  n.host = optionalText(map, "host");
  n.ip = optionalText(map, "ip");
  n.statusIp = optionalText(map, "status_ip");
  n.port = optionalText(map, "port");
  n.region = optionalText(map, "region");
  n.provider = optionalText(map, "provider");
  n.maxOnline = integerFrom(memberOf(map, "max_online")).value_or(0);
  n.tlsMode = optionalText(map, "tls_mode");
  n.version = optionalText(map, "version");
  if (const Json cores = memberOf(map, "core_versions"); cores.is_object()) {
    Json texts = Json::object();
    for (auto it = cores.begin(); it != cores.end(); ++it) texts[it.key()] = toStd(textForm(it.value()));
    n.coreVersions = texts;
  }
  n.dnsProtocol = optionalText(map, "dns_protocol");
  n.linkupLimit = optionalText(map, "linkup_limit");
  n.linkdownLimit = optionalText(map, "linkdown_limit");
  n.ipv6Enable = flag(map, "ipv6_enable");
  n.disable = flag(map, "disable");
  n.status = optionalText(map, "status");
  if (auto isp = optionalText(map, "isp")) n.isp = isp->split(QLatin1Char(','));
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
      {"disable", disable},
      {"status", textJson(status)},
      {"isp", isp ? Json(toStd(isp->join(QLatin1Char(',')))) : Json()},
  };
}

QString Node::toString() const { return QStringLiteral("Node ") + printedForm(toJson()); }

}  // namespace app

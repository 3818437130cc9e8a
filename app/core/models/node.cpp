#include "node.h"

#include "record_text.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace app {

namespace {
// The members a node record reads, found in one pass over the map (each lookup by name would
// search the ordered map again).
struct NodeMembers {
  enum Field {
    kMode,
    kType,
    kId,
    kName,
    kHost,
    kIp,
    kStatusIp,
    kPort,
    kRegion,
    kProvider,
    kMaxOnline,
    kTlsMode,
    kVersion,
    kCoreVersions,
    kDnsProtocol,
    kLinkupLimit,
    kLinkdownLimit,
    kIpv6Enable,
    kStatus,
    kDisable,
    kIsp,
    kFieldCount
  };
  explicit NodeMembers(const Json& map) {
    static const std::pair<std::string_view, Field> names[] = {
        {"mode", kMode},
        {"type", kType},
        {"id", kId},
        {"name", kName},
        {"host", kHost},
        {"ip", kIp},
        {"status_ip", kStatusIp},
        {"port", kPort},
        {"region", kRegion},
        {"provider", kProvider},
        {"max_online", kMaxOnline},
        {"tls_mode", kTlsMode},
        {"version", kVersion},
        {"core_versions", kCoreVersions},
        {"dns_protocol", kDnsProtocol},
        {"linkup_limit", kLinkupLimit},
        {"linkdown_limit", kLinkdownLimit},
        {"ipv6_enable", kIpv6Enable},
        {"status", kStatus},
        {"disable", kDisable},
        {"isp", kIsp},
    };
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string& key = it.key();
      for (const auto& [name, field] : names)
        if (key == name) {
          // Keys of a map are unique; the first match is the member.
          at[field] = &it.value();
          break;
        }
    }
  }
  const Json& operator[](Field f) const { return at[f] ? *at[f] : none(); }
  std::optional<QString> text(Field f) const {
    if (!at[f] || at[f]->is_null()) return std::nullopt;
    return textForm(*at[f]);
  }
  // A text that many records share, through the list's table when there is one.
  std::optional<QString> sharedText(Field f, NodeTexts* shared) const {
    if (!shared || !at[f] || !at[f]->is_string()) return text(f);
    return shared->text(at[f]->get_ref<const std::string&>());
  }
  // Truth values are read through their texts.
  bool flag(Field f) const { return at[f] && textForm(*at[f]) == QLatin1String("true"); }
  static const Json& none() {
    static const Json value;
    return value;
  }
  const Json* at[kFieldCount] = {};
};

// A text of decimal digits only (after an optional minus), few enough that the number is exact
// as a double: its value, read directly. The same as through QString::toDouble, which is a
// quarter of the time of reading a node list when every record's count is a text.
std::optional<qint64> plainInteger(const std::string& text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::size_t digits = text.size() - (negative ? 1 : 0);
  if (digits == 0 || digits > 15) return std::nullopt;
  qint64 value = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The value's text as a decimal number truncated toward zero; 0 when absent or no number. A
// number without an integer value (infinite, not a number) cannot be read.
qint64 truncatedNumber(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<qint64>();
  if (value.is_string())
    if (const auto whole = plainInteger(value.get_ref<const std::string&>())) return *whole;
  bool ok = false;
  const double d = textForm(value).trimmed().toDouble(&ok);
  if (!ok) return 0;
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
    throw std::invalid_argument("max_online has no integer value");
  return static_cast<qint64>(std::trunc(d));
}

// The ISP list's words: split at commas, trimmed, empty ones left out.
QStringList ispWords(const QString& isp) {
  QStringList words;
  for (const QStringView part : QStringView(isp).split(QLatin1Char(','))) {
    const QStringView word = part.trimmed();
    if (!word.isEmpty()) words << word.toString();
  }
  return words;
}

void readFields(Node& n, const Json& map, NodeTexts* shared) {
  using M = NodeMembers;
  const NodeMembers m(map);
  n.type = m.sharedText(M::kMode, shared);
  if (!n.type) n.type = m.sharedText(M::kType, shared);
  n.id = m.text(M::kId);
  n.name = m.text(M::kName);
  n.host = m.text(M::kHost);
  n.ip = m.text(M::kIp);
  n.statusIp = m.text(M::kStatusIp);
  if (!n.statusIp || n.statusIp->isEmpty()) n.statusIp = n.ip;
  n.port = m.sharedText(M::kPort, shared);
  n.region = m.sharedText(M::kRegion, shared);
  n.provider = m.sharedText(M::kProvider, shared);
  n.maxOnline = truncatedNumber(m[M::kMaxOnline]);
  n.tlsMode = m.sharedText(M::kTlsMode, shared);
  n.version = m.sharedText(M::kVersion, shared);
  if (const Json& cores = m[M::kCoreVersions]; cores.is_object()) {
    Json texts = Json::object();
    for (auto it = cores.begin(); it != cores.end(); ++it)
      texts[it.key()] = toStd(textForm(it.value()));
    n.coreVersions = std::move(texts);
  }
  n.dnsProtocol = m.sharedText(M::kDnsProtocol, shared);
  n.linkupLimit = m.sharedText(M::kLinkupLimit, shared);
  n.linkdownLimit = m.sharedText(M::kLinkdownLimit, shared);
  n.ipv6Enable = m.flag(M::kIpv6Enable);
  n.status = m.sharedText(M::kStatus, shared);
  n.disabled = m.flag(M::kDisable) || n.status == QLatin1String("offline");
  if (auto isp = m.sharedText(M::kIsp, shared))
    n.ispKeywords = shared ? shared->keywords(*isp) : ispWords(*isp);
}
}  // namespace

QString NodeTexts::text(const std::string& utf8) {
  auto it = texts_.find(utf8);
  if (it == texts_.end()) it = texts_.emplace(utf8, QString::fromStdString(utf8)).first;
  return it->second;
}

QStringList NodeTexts::keywords(const QString& isp) {
  auto it = keywords_.constFind(isp);
  if (it == keywords_.constEnd()) it = keywords_.insert(isp, ispWords(isp));
  return *it;
}

namespace {
Node readNode(const Json& map, NodeTexts* shared) {
  Node n;
  if (!map.is_object()) return n;
  try {
    readFields(n, map, shared);
  } catch (const std::exception&) {
    // The fields read so far stay; the truth values stay false.
    n.ipv6Enable = false;
    n.disabled = false;
  }
  return n;
}
}  // namespace

Node Node::fromJson(const Json& map) { return readNode(map, nullptr); }

Node Node::fromJson(const Json& map, NodeTexts& shared) { return readNode(map, &shared); }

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

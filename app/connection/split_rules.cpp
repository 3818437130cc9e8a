/*
 * Turns the rules chosen for a split mode into the domain patterns and address lists handed to the
 * tunnel. splitRuleValuesFor ties the steps together: it takes the user's sets through
 * userRuleSets when the dynamic flag is set, otherwise just the remote defaults, joins the two
 * sources and fills four arguments. Remote CIDR lists and wrapped domain patterns are processed
 * once per text and kept in two caches. User regexes and remote patterns are validated, and one
 * that fails is left out instead of spoiling the joined pattern.
 */
#include "split_rules.h"
#include "connection_logging.h"

#include "routing_modes.h"
#include "rule_sets.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "platform/config/tunnel_carrier.h"
#include "shared/remote_pattern.h"

#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>

namespace app {

namespace {

QHash<QString, CidrRuleEntry>& cidrRuleCache() { return service<SplitRuleCaches>().cidr; }

QHash<QString, QString>& remotePatternCache() { return service<SplitRuleCaches>().remotePatterns; }

// A remote pattern that is used as it stands must still pass the validator; one that does not
// contributes nothing.
QString checkedRemote(const QString& key, const QString& text) {
  if (text.trimmed().isEmpty() || isValidRegex(text)) return text;
  qCInfo(lcConnection).noquote() << key + QStringLiteral(" is not a valid pattern; it is ignored");
  return QString();
}

}  // namespace

QList<RuleEntry> ruleEntries(const Json& ruleSet) {
  QList<RuleEntry> out;
  if (!ruleSet.is_object()) return out;
  const QString defaultType = ruleSet.contains("matchType") && !ruleSet["matchType"].is_null()
                                  ? toQString(ruleSet["matchType"])
                                  : QStringLiteral("contains");
  const Json* rules = nullptr;
  // An array under "rules" wins even when it is empty, in which case the aliases are not
  // consulted.
  if (ruleSet.contains("rules") && ruleSet["rules"].is_array())
    rules = &ruleSet["rules"];
  else if (ruleSet.contains("aliasURL") && ruleSet["aliasURL"].is_array())
    rules = &ruleSet["aliasURL"];
  if (!rules) return out;
  for (const Json& item : *rules) {
    if (item.is_string()) {
      const QString t = toQString(item).trimmed();
      if (!t.isEmpty()) {
        out.append({t, defaultType});
        continue;
      }
    }
    if (item.is_object() && item.contains("value") && item["value"].is_string()) {
      const QString v = toQString(item["value"]).trimmed();
      if (v.isEmpty()) continue;
      // An item's own type overrides that of the set. Example: set type "contains" with "a.com"
      // and an object of value "b.com" and type "equals" gives a.com/contains and b.com/equals.
      const QString type = item.contains("matchType") && !item["matchType"].is_null()
                               ? toQString(item["matchType"])
                               : defaultType;
      out.append({v, type});
    }
  }
  return out;
}

QString escapePattern(const QString& text) {
  static const QString special = QStringLiteral("\\^$.|?*+()[]{}/-");
  QString out;
  out.reserve(text.size() * 2);
  for (const QChar c : text) {
    if (special.contains(c)) out += QLatin1Char('\\');
    out += c;
  }
  return out;
}

// Example for "a.com" with unanchored true: equals gives ^a\.com$, startswith ^a\.com, endswith
// a\.com$, and contains or an unknown type a\.com. With unanchored false, .* fills the open ends.
std::optional<QString> ruleToRegex(const QString& value, const QString& matchType,
                                   bool unanchored) {
  const QString e = unanchored ? QString() : QStringLiteral(".*");
  const QString q = escapePattern(value);
  if (matchType == QLatin1String("regex")) {
    if (!isValidRegex(value)) return std::nullopt;
    // The group keeps an alternation together: a|b between two .* would otherwise split into .*a
    // or b.*.
    return e + QStringLiteral("(?:") + value + QStringLiteral(")") + e;
  }
  if (matchType == QLatin1String("equals")) return QStringLiteral("^") + q + QStringLiteral("$");
  // Matches the domain and its subdomains: a.com and x.a.com, but not ba.com, since the start or a
  // dot must precede it.
  if (matchType == QLatin1String("wildcard"))
    return QStringLiteral("(?:^|") + e + QStringLiteral("\\.)") + q + QStringLiteral("$");
  if (matchType == QLatin1String("startswith")) return QStringLiteral("^") + q + e;
  if (matchType == QLatin1String("endswith")) return e + q + QStringLiteral("$");
  return e + q + e;
}

bool isValidCidr(const QString& raw) {
  const QString text = raw.trimmed();
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  const QString address = slash < 0 ? text : text.left(slash);
  QHostAddress a;
  // A literal address only: no scope, no host names, an IPv4 address in its four parts.
  static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
  if (address.contains(QLatin1Char('%')) || !a.setAddress(address)) return false;
  if (a.protocol() == QAbstractSocket::IPv4Protocol && !dotted.match(address).hasMatch())
    return false;
  if (slash < 0) return true;
  const QString rest = text.mid(slash + 1);
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  if (!digits.match(rest).hasMatch()) return false;
  bool ok = false;
  const int bits = rest.toInt(&ok);
  if (!ok) return false;
  const int max = a.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
  return bits >= 0 && bits <= max;
}

QString normalizeCidr(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.contains(QLatin1Char('/'))) return text;
  QHostAddress a;
  const bool v6 = a.setAddress(text) && a.protocol() == QAbstractSocket::IPv6Protocol;
  return text + (v6 ? QStringLiteral("/128") : QStringLiteral("/32"));
}

CidrRuleEntry cidrRuleSet(bool excluded) {
  const QString key = QStringLiteral("split_routing_cidr_") +
                      (excluded ? QStringLiteral("excluded") : QStringLiteral("included")) +
                      QStringLiteral("_rules");
  const QString text = service<RemoteConfig>().value(key, QString());
  auto& cache = cidrRuleCache();
  auto it = cache.find(key);
  // The cached entry counts only while the remote text is the one it was built from; a new text
  // replaces it.
  if (it != cache.end() && it->source == text) return *it;
  CidrRuleEntry entry;
  entry.source = text;
  static const QRegularExpression separators(QStringLiteral("[\\s,|]+"));
  QStringList distinct;
  for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
    if (!isValidCidr(piece)) continue;
    const QString n = normalizeCidr(piece);
    entry.parsed << n;
    if (!distinct.contains(n)) distinct << n;
  }
  entry.joined = distinct.join(QLatin1Char(','));
  cache.insert(key, entry);
  return entry;
}

QString remoteIncludedDomainPattern(bool dynamic) {
  const RemoteConfig& remote = service<RemoteConfig>();
  // When present, this key replaces the others, even if its text is blank, and is used without
  // unwrapping.
  if (auto whole = remote.value(QStringLiteral("split_routing_domain_whitelist_rules")))
    return checkedRemote(QStringLiteral("split_routing_domain_whitelist_rules"), *whole);
  QString text;
  if (!dynamic && remote.value(QStringLiteral("split_tunnel_rules")))
    text = *remote.value(QStringLiteral("split_tunnel_rules"));
  else
    text = remote.value(QStringLiteral("split_routing_domain_included_rules"), QString());
  // The text is part of the key, so a changed remote value misses the cache instead of finding an
  // old pattern.
  const QString key = QStringLiteral("included:") + text;
  auto& cache = remotePatternCache();
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  // unwrapIncludedPattern returns its input when stripping fails, so the result may still be
  // invalid and is checked here.
  const QString pattern = checkedRemote(QStringLiteral("split_routing_domain_included_rules"),
                                        unwrapIncludedPattern(text));
  cache.insert(key, pattern);
  return pattern;
}

QString remoteExcludedDomainPattern() {
  const RemoteConfig& remote = service<RemoteConfig>();
  if (auto whole = remote.value(QStringLiteral("split_routing_domain_blacklist_rules")))
    return checkedRemote(QStringLiteral("split_routing_domain_blacklist_rules"), *whole);
  const QString text =
      remote.value(QStringLiteral("split_routing_domain_excluded_rules"), QString());
  const QString key = QStringLiteral("excluded:") + text;
  auto& cache = remotePatternCache();
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  const QString pattern = unwrapExcludedPattern(text).value_or(QString());
  cache.insert(key, pattern);
  return pattern;
}

// Strips a leading and a trailing .* that a searching matcher does not need: .*(?:a|b).* becomes
// (?:a|b). If the rest is blank or invalid, the input comes back, so .* alone stays .*.
QString unwrapIncludedPattern(const QString& s) {
  QString t = s;
  // A quantifier after .* belongs to it: cutting .*?foo would leave ?foo, so such a prefix stays.
  if (s.startsWith(QLatin1String(".*"))) {
    if (s == QLatin1String(".*"))
      t = QString();
    else if (s.size() > 2 && QStringLiteral("?*+{").contains(s.at(2)))
      t = s;
    else
      t = s.mid(2);
  }
  if (t.endsWith(QLatin1String(".*"))) {
    // An odd number of backslashes means the dot is escaped, as in a\.*, where the star repeats a
    // literal dot; only an even number lets the two characters go.
    int backslashes = 0;
    for (qsizetype i = t.size() - 3; i >= 0 && t.at(i) == QLatin1Char('\\'); --i) ++backslashes;
    if (backslashes % 2 == 0) t.chop(2);
  }
  if (!t.trimmed().isEmpty() && isValidRegex(t)) return t;
  return s;
}

std::optional<QString> unwrapExcludedPattern(const QString& s) {
  if (s.size() < 10 || !s.startsWith(QLatin1String("^(?!.*")) || !s.endsWith(QLatin1String(").*$")))
    return std::nullopt;
  // Six characters of prefix and four of suffix are cut: ^(?!.*ads).*$ has 13, which leaves the 3
  // of ads.
  const QString core = s.mid(6, s.size() - 10);
  if (core.trimmed().isEmpty()) return std::nullopt;
  // The balance check rejects a core such as a)(?!.*b, cut from two lookaheads in a row, which is
  // not one inner pattern.
  if (hasBalancedGroups(core) && isValidRegex(core)) return core;
  return std::nullopt;
}

// Counts parentheses outside escapes and character classes. The depth may not drop below zero on
// the way, so a)(b fails although its counts match.
bool hasBalancedGroups(const QString& t) {
  int depth = 0;
  bool inClass = false;
  for (qsizetype i = 0; i < t.size(); ++i) {
    const QChar c = t.at(i);
    if (c == QLatin1Char('\\')) {
      ++i;
      continue;
    }
    if (inClass) {
      if (c == QLatin1Char(']')) inClass = false;
      continue;
    }
    if (c == QLatin1Char('['))
      inClass = true;
    else if (c == QLatin1Char('('))
      ++depth;
    else if (c == QLatin1Char(')') && --depth < 0)
      return false;
  }
  return depth == 0 && !inClass;
}

bool isValidRegex(const QString& text) { return plenvik::pattern::isValid(text.toStdString()); }

QString joinDomainPatterns(const QStringList& patterns, const QString& remote) {
  QStringList parts;
  if (!patterns.isEmpty())
    parts << QStringLiteral("(?:") + patterns.join(QLatin1Char('|')) + QStringLiteral(")");
  // The remote pattern joins at the top level: a and b with remote ads give (?:a|b)|ads. A blank
  // one is left out, since an empty alternative would match everything.
  if (!remote.trimmed().isEmpty()) parts << remote;
  return parts.join(QLatin1Char('|'));
}

RuleSelection userRuleSets(const QString& modeKey) {
  RuleSelection selection;
  const Json& saved = savedRuleSets();
  const std::string key = toStd(ruleSetsKey(modeKey));
  if (!saved.contains(key) || !saved[key].is_array()) return selection;
  for (const Json& set : saved[key]) {
    if (set.is_object() && set.contains("name") &&
        toQString(set["name"]).toLower() == QLatin1String("default")) {
      selection.defaultChosen = true;
      continue;
    }
    for (const RuleEntry& entry : ruleEntries(set)) {
      // A literal address or CIDR becomes an address rule whatever its match type, except for
      // regex, whose value is always treated as a pattern.
      if (entry.matchType == QLatin1String("regex") || !isValidCidr(entry.value)) {
        const std::optional<QString> pattern = ruleToRegex(entry.value, entry.matchType, true);
        if (pattern && !selection.domainPatterns.contains(*pattern))
          selection.domainPatterns << *pattern;
      } else {
        const QString cidr = normalizeCidr(entry.value);
        if (!selection.addressRules.contains(cidr)) selection.addressRules << cidr;
      }
    }
  }
  return selection;
}

platform::MethodArguments splitRuleValuesFor(const QString& filter, const QString& modeKey) {
  const bool included = filter == QLatin1String("domain_included");
  const bool excluded = filter == QLatin1String("domain_excluded");
  QString domainText, cidrText;
  if (included || excluded) {
    RuleSelection selection;
    const bool dynamic = splitModeFlags().splitDomainModeDynamic;
    if (dynamic)
      selection = userRuleSets(modeKey);
    else
      selection.defaultChosen = true;
    QString remote;
    if (selection.defaultChosen)
      remote = excluded ? remoteExcludedDomainPattern() : remoteIncludedDomainPattern(dynamic);
    domainText = joinDomainPatterns(selection.domainPatterns, remote);
    const CidrRuleEntry remoteCidr = cidrRuleSet(excluded);
    if (selection.addressRules.isEmpty()) {
      cidrText = selection.defaultChosen ? remoteCidr.joined : QString();
    } else {
      QStringList all = selection.addressRules;
      if (selection.defaultChosen)
        for (const QString& c : remoteCidr.parsed)
          if (!all.contains(c)) all << c;
      cidrText = all.join(QLatin1Char(','));
    }
  }
  // The value for a domain argument not in use: the helper gets a pattern that matches nothing,
  // other carriers an empty text.
  const QString none = platform::tunnelCarrier() == platform::TunnelCarrier::Helper
                           ? kNeverMatchingPattern
                           : QString();
  platform::MethodArguments args;
  // An included mode without domain rules sends the never-matching pattern on every carrier, so a
  // lack of rules is not passed on as an empty pattern.
  args.insert(QStringLiteral("domainWhitelist"),
              included ? (domainText.isEmpty() ? kNeverMatchingPattern : domainText) : none);
  args.insert(QStringLiteral("domainBlacklist"),
              excluded && !domainText.isEmpty() ? domainText : none);
  args.insert(QStringLiteral("cidrWhitelist"), included ? cidrText : QString());
  args.insert(QStringLiteral("cidrBlacklist"), excluded ? cidrText : QString());
  return args;
}

}  // namespace app

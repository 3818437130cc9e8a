#pragma once
// The values of "set_split_rules": domain patterns and address lists built from the user's
// saved rule sets of the current mode and the rule texts of the remote configuration. Every
// regular expression from outside is checked by the one shared validator.

#include "app/core/json.h"
#include "platform/channel/method_channel.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// The pattern that matches nothing (a hyphen before the start of the text).
inline const QString kNeverMatchingPattern = QStringLiteral("(?:-^-^-)");

struct RuleEntry {
  QString value;
  QString matchType;
  bool operator==(const RuleEntry&) const = default;
};

// The user's rules of a mode: address rules (normalised CIDR texts), whether the set
// "default" (the remote rules) was chosen, and domain patterns, each without duplicates.
struct RuleSelection {
  QStringList addressRules;
  bool defaultChosen = false;
  QStringList domainPatterns;
};

struct CidrRuleEntry {
  QStringList parsed;  // in the remote text's order, duplicates kept
  QString joined;      // distinct entries, first occurrence first, joined with ","
  QString source;
};

// The rules of one rule set, as (value, match type).
QList<RuleEntry> ruleEntries(const Json& ruleSet);
// One domain rule as a pattern; none for a "regex" rule that the validator refuses.
std::optional<QString> ruleToRegex(const QString& value, const QString& matchType,
                                   bool unanchored = true);
// A text escaped so that each character matches itself.
QString escapePattern(const QString& text);
bool isValidCidr(const QString& text);
QString normalizeCidr(const QString& text);
// The remote CIDR list ("split_routing_cidr_" + included/excluded + "_rules"), cached per text.
CidrRuleEntry cidrRuleSet(bool excluded);
QString remoteIncludedDomainPattern(bool dynamic);
QString remoteExcludedDomainPattern();
QString unwrapIncludedPattern(const QString& text);
std::optional<QString> unwrapExcludedPattern(const QString& text);
bool hasBalancedGroups(const QString& text);
// True when the text passes the shared validator (PCRE2 as the tunnel core compiles it, and
// within its length cap).
bool isValidRegex(const QString& text);
QString joinDomainPatterns(const QStringList& patterns, const QString& remote);
// The user's rules of the mode with this key.
RuleSelection userRuleSets(const QString& modeKey);
// The four "set_split_rules" values of a split filter ("domain_included", "domain_excluded" or
// none) in the mode with this key.
platform::MethodArguments splitRuleValuesFor(const QString& filter, const QString& modeKey);

// What the rules built from the remote configuration are kept as, by key, held by the locator
// (a test forgets them when it changes the configuration).
struct SplitRuleCaches {
  QHash<QString, CidrRuleEntry> cidr;
  QHash<QString, QString> remotePatterns;
};

}  // namespace app

#pragma once
// The user's saved rule sets per mode key (preference "splitRouteRules", compact JSON of one
// object, mode key -> list of rule-set objects), the built-in popular rule sets and the update
// of the user's copies of popular sets from the remote list.

#include "app/core/json.h"
#include "app/shell/site_logos.h"

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace app {

// The process-wide map that every reader and writer uses, loaded on first use.
Json& savedRuleSets();
// Reads "splitRouteRules" again into savedRuleSets (the routing-mode page does on opening).
void reloadSavedRuleSets();
// Reads and decodes the preference. Absent: the first-run default (six keys, each holding the
// set "default"), which is also written. A stored value that cannot be read gives an empty
// map and is left as it is in the store.
Json loadSplitRouteRules();
// Writes the map (default: savedRuleSets) as JSON to "splitRouteRules".
QCoro::Task<> saveSplitRouteRules(std::optional<Json> map = std::nullopt);
// Every rule-set object of every list, in key and list order.
std::vector<Json*> allUserRuleSets();
// Copies "aliasURL", "matchType", "rules" and "desc" of the popular sets into the user's sets
// of the same name; saves when anything changed.
QCoro::Task<> syncRuleSetsWithRemote();
// normalizeLogos over the user's sets; saves when any changed. The result is that report.
QCoro::Task<bool> normalizeRuleSetLogos();
// The first-run default map.
Json defaultSplitRouteRules();
// The three built-in popular sets ("Google", "YouTube", "Facebook").
Json builtInPopularRuleSets();
// After an edit of a mode's sets: saves (not awaited) and, while the tunnel is up, asks the
// page to show its update notice.
void saveRulesAfterEdit(const std::function<void()>& showUpdateNotice);

// The saved rule sets of every mode as loaded from the preference "splitRouteRules", held by
// the locator (a test forgets them to load again).
struct SavedRuleSets {
  Json map = Json::object();
  bool loaded = false;
};

}  // namespace app

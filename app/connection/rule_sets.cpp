/*
 * Keeps one in-memory map of the user's rule sets and moves it to and from the preference store as
 * JSON text. Readers reach the map through savedRuleSets, which loads it on first use; the sync
 * and logo updates edit its objects in place through raw pointers and write the whole map back
 * when something changed. Those pointers point into the map, so reloading it or changing a list's
 * length can invalidate them.
 */
#include "rule_sets.h"

#include "connection_logging.h"
#include "connection_settings.h"

#include "connection_service.h"

#include "app/core/app_config.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

namespace app {

namespace {

SavedRuleSets& saved() { return service<SavedRuleSets>(); }

std::shared_ptr<PreferenceStore> preferences() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

}  // namespace

// Each list holds one set with a name and no rules of its own; userRuleSets reads that name as the
// choice of the remote rules.
Json defaultSplitRouteRules() {
  Json map = Json::object();
  for (const char* key : {"split_tun_domain_included", "split_proxy_domain_included",
                          "split_net_ext_domain_included", "split_tun_domain_excluded",
                          "split_proxy_domain_excluded", "split_net_ext_domain_excluded"})
    map[key] = Json::array({Json{{"name", "default"}}});
  return map;
}

Json builtInPopularRuleSets() {
  return Json::array({
      Json{{"name", "Google"},
           {"matchType", "contains"},
           {"aliasURL",
            {"google.com", "googleapis.com", "gstatic.com", "googleusercontent.com", "google"}}},
      Json{{"name", "YouTube"},
           {"matchType", "contains"},
           {"aliasURL",
            {"youtube.com", "youtu.be", "ytimg.com", "googlevideo.com", "youtube-nocookie.com",
             "youtube"}}},
      Json{{"name", "Facebook"},
           {"matchType", "contains"},
           {"aliasURL", {"facebook.com", "fbcdn.net", "facebook"}}},
  });
}

Json loadSplitRouteRules() {
  auto prefs = preferences();
  std::optional<QString> text;
  bool unreadable = false;
  if (prefs) {
    try {
      text = prefs->find(pref::kSplitRouteRules);
    } catch (const PreferenceTypeError&) {
      // Stored under another type: not absent, so no default may replace it.
      unreadable = true;
    }
  }
  if (!text && !unreadable) {
    Json map = defaultSplitRouteRules();
    // The map is passed explicitly because the default argument would go through savedRuleSets,
    // which may be in the middle of its first load and would then call this function again.
    runGuarded(saveSplitRouteRules(map));
    return map;
  }
  if (unreadable) return Json::object();
  const Json decoded = parseJson(text->toUtf8());
  if (decoded.is_discarded() || !decoded.is_object()) return Json::object();
  Json out = Json::object();
  for (auto it = decoded.begin(); it != decoded.end(); ++it) {
    const Json& value = it.value();
    if (!value.is_array()) continue;
    // The first item decides the form of a list: an empty or text list is kept as texts, a list of
    // objects as it is, and one that starts with anything else is dropped.
    if (value.empty() || value.front().is_string()) {
      Json texts = Json::array();
      for (const Json& item : value) texts.push_back(toStd(toQString(item)));
      out[it.key()] = std::move(texts);
    } else if (value.front().is_object()) {
      // In a list that starts with an object, one item of another kind discards the whole map, not
      // just this list.
      for (const Json& item : value)
        if (!item.is_object()) return Json::object();
      out[it.key()] = value;
    }
  }
  return out;
}

Json& savedRuleSets() {
  SavedRuleSets& s = saved();
  if (!s.loaded) {
    s.map = loadSplitRouteRules();
    s.loaded = true;
  }
  return s.map;
}

void reloadSavedRuleSets() {
  saved().map = loadSplitRouteRules();
  saved().loaded = true;
}

QCoro::Task<> saveSplitRouteRules(std::optional<Json> map) {
  // The text is made before the first suspension, so later edits of the map do not alter this
  // write.
  const std::string text = (map ? *map : savedRuleSets()).dump();
  QString line = QStringLiteral("rmw");
  qCInfo(lcConnection).noquote() << line;
  if (auto prefs = preferences())
    co_await prefs->set(pref::kSplitRouteRules, QString::fromStdString(text));
  line = QStringLiteral("rmwc");
  qCInfo(lcConnection).noquote() << line;
}

std::vector<Json*> allUserRuleSets() {
  std::vector<Json*> out;
  for (auto& [key, list] : savedRuleSets().items()) {
    Q_UNUSED(key);
    if (!list.is_array()) continue;
    for (Json& item : list)
      if (item.is_object()) out.push_back(&item);
  }
  return out;
}

QCoro::Task<> syncRuleSetsWithRemote() {
  std::map<std::string, Json> index;
  const Json& popular = service<RemoteConfig>().popularSites;
  // A later entry with the same name replaces an earlier one; names are compared with case.
  if (popular.is_array())
    for (const Json& entry : popular)
      if (entry.is_object() && entry.contains("name"))
        index[toStd(toQString(entry["name"]))] = entry;
  bool changed = false;
  for (Json* set : allUserRuleSets()) {
    if (!set->contains("name")) continue;
    auto found = index.find(toStd(toQString((*set)["name"])));
    if (found == index.end()) continue;
    for (const char* key : {"aliasURL", "matchType", "rules", "desc"}) {
      if (!found->second.contains(key)) {
        if (set->contains(key)) {
          // A null is removed without counting as a change, so it alone causes no write.
          if (!(*set)[key].is_null()) changed = true;
          set->erase(key);
        }
        continue;
      }
      const std::string theirs = found->second[key].dump();
      // JSON text is never empty, so a key that the user's set lacks differs from the remote one
      // and is copied.
      const std::string mine = set->contains(key) ? (*set)[key].dump() : std::string();
      if (theirs != mine) {
        (*set)[key] = Json::parse(theirs);
        changed = true;
      }
    }
  }
  if (changed) co_await saveSplitRouteRules();
}

QCoro::Task<bool> normalizeRuleSetLogos() {
  auto ruleSets = allUserRuleSets();
  const bool changed = co_await normalizeLogos(ruleSets);
  if (changed) co_await saveSplitRouteRules();
  co_return changed;
}

void saveRulesAfterEdit(const std::function<void()>& showUpdateNotice) {
  try {
    runGuarded(saveSplitRouteRules());
    auto service = TunnelConnectionService::instance();
    if (service && service->tunnelUp() && showUpdateNotice) showUpdateNotice();
  } catch (const std::exception& e) {
    qCDebug(lcConnection).noquote()
        << QStringLiteral("Failed to save splitRouteRules: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace app

/*
 * Fetches the backend's configuration and spreads it over the application's shared state and
 * services. refresh decides whether a fetch is due, fetch asks the server and may fall back to the
 * stored copy, and apply installs the key map and then derives the settings from it. The order
 * inside apply matters, because the values it reads come from the key map, and requests made later
 * depend on the API version. A repeating timer calls refresh with the configured interval as the
 * largest accepted age. Failures during fetching and applying end up in the outcome that refresh
 * returns.
 */
#include "remote_config.h"

#include "backend_logging.h"
#include "backend_settings.h"

#include "api_client.h"
#include "api_errors.h"
#include "backend_steps.h"
#include "host_state.h"

#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/user_state.h"

#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace app {

namespace {

// Absent text is replaced by the fallback, while text that holds something other than an object
// gives null. Callers therefore test is_object before they use the result.
Json parsedObject(const std::optional<QString>& text, const char* fallback) {
  const QByteArray bytes = text ? text->toUtf8() : QByteArray(fallback);
  Json value = parseJson(bytes);
  return value.is_object() ? value : Json();
}

// Surrounding blanks are accepted, so " 15 " gives 15; "15.5" and an empty text give none, and the
// callers then use their own default.
std::optional<int> integerOf(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const int value = text->trimmed().toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

// Version parts of a dotted text; a part that is not a number counts as 0.
QList<int> versionParts(const QString& version) {
  QList<int> parts;
  for (const QString& p : version.split(QLatin1Char('.'))) {
    // Only the leading digits of a part count: "2.10.3-beta" gives 2, 10 and 3.
    static const QRegularExpression digits(QStringLiteral("^\\d+"));
    const auto m = digits.match(p);
    parts << (m.hasMatch() ? m.captured(0).toInt() : 0);
  }
  return parts;
}

int compareVersions(const QString& a, const QString& b) {
  const QList<int> pa = versionParts(a);
  const QList<int> pb = versionParts(b);
  // Missing parts count as 0, so 1.2 equals 1.2.0. Parts are compared as numbers, which puts 1.10
  // above 1.9.
  for (qsizetype i = 0; i < qMax(pa.size(), pb.size()); ++i) {
    const int x = i < pa.size() ? pa[i] : 0;
    const int y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The first entry of a channel-pattern object whose pattern matches the channel.
std::optional<std::pair<QString, Json>> matchingEntry(const Json& patterns) {
  const QString channel = service<AppConfigService>().channel();
  for (auto it = patterns.begin(); it != patterns.end(); ++it)
    if (wildcardMatches(QString::fromStdString(it.key()), channel))
      return std::make_pair(QString::fromStdString(it.key()), it.value());
  return std::nullopt;
}

QStringList hostsOf(const QString& text) {
  QStringList out;
  // Blank entries are dropped and the others trimmed: "a | |b" gives a and b.
  for (const QString& h : text.split(QLatin1Char('|')))
    if (!h.trimmed().isEmpty()) out << h.trimmed();
  return out;
}

// The remote list first, then the saved entries it lacks; true when it brings a new entry.
bool mergeRemoteList(const QString& remote, QStringList& saved) {
  QStringList merged;
  for (const QString& h : hostsOf(remote))
    if (!merged.contains(h)) merged << h;
  for (const QString& h : saved)
    if (!merged.contains(h)) merged << h;
  bool grows = false;
  for (const QString& h : merged)
    if (!saved.contains(h)) grows = true;
  // With "c|a" from the server and a, b saved, the list becomes c, a, b. With "b|a" there is no
  // new entry, so the saved order stays and the caller has nothing to write.
  if (grows) saved = merged;
  return grows;
}

QString userToken() {
  const UserRecord* user = userState().currentUser();
  return user ? user->token : QString();
}

bool inForeground() {
  // In a process without a GUI application object the cast gives null, and the answer is false.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
         QGuiApplication::applicationState() == Qt::ApplicationActive;
}

QCoro::Task<> startRemoteLogWhenChanged(QString token) {
  const QString newRelicTokenKey = QStringLiteral("newRelicToken");
  const std::optional<QString> stored = co_await secureStoreRead(newRelicTokenKey);
  // The stored token stands for the last one handled, so an unchanged token ends here and does not
  // start the remote log again.
  if (token.isEmpty() || stored == token) co_return;
  runGuarded(secureStoreWrite(QStringLiteral("newRelicToken"), token));
  const Json parsed = parseJson(token.toUtf8());
  std::optional<QString> platformToken;
  if (parsed.is_object() && parsed.contains("macosToken") && !parsed["macosToken"].is_null())
    platformToken = toQString(parsed["macosToken"]);
  if (auto starter = ServiceLocator::instance().find<RemoteLogStarter>())
    starter->startRemoteLog(platformToken);
}

// The backend's own configuration schedule, used while no notification service owns it. Held
// by the locator: a reset stops the timer with its owner.
struct ConfigRefreshSchedule {
  QObject owner;
  // The pointer clears itself when the timer is deleted, also when that happens through its owner,
  // so the checks below never meet a dangling timer.
  QPointer<ClockTimer> timer;
};
QPointer<ClockTimer>& refreshTimer() { return service<ConfigRefreshSchedule>().timer; }
QObject& timerOwner() { return service<ConfigRefreshSchedule>().owner; }

QCoro::Task<> notifyWhenAdsChanged(QCoro::Task<bool> load) {
  // The load was handed over as a task, so listeners hear of it after it has ended, and only when
  // it reports a change.
  const bool changed = co_await std::move(load);
  if (changed) service<LocaleModel>().notifyListeners();
}

QString nextConfigText(const QDateTime& when) {
  return when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char('Z');
}

}  // namespace

bool wildcardMatches(const QString& pattern, const QString& text) {
  // Greedy matching with one back-tracking point for the last "*".
  qsizetype p = 0, t = 0, star = -1, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == QLatin1Char('?') || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
      star = p++;
      mark = t;
    } else if (star >= 0) {
      // The last "*" takes in one more character and matching resumes behind it. For "a*c" and
      // "abcbc" the first c matches but leaves text over, so the star grows until the final c
      // fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
  // The text is used up here, and trailing stars may stand for nothing: "beta*" matches "beta". An
  // empty pattern matches only an empty text.
  return p == pattern.size();
}

// The field holds rules separated by "|", one of which has to match. For version 2.1 the value
// "1.2|>2.0" matches through its second rule. A missing or empty field matches nothing, and "all"
// has to be the whole value.
bool matchesVersionRule(const QString& field, const Json& flag) {
  if (!flag.is_object() || !flag.contains(toStd(field))) return false;
  const QString rules = toQString(flag[toStd(field)]).trimmed();
  if (rules.isEmpty()) return false;
  if (rules.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) return true;
  static const QRegularExpression dotted(QStringLiteral("^\\d+(\\.\\d+)*$"));
  const QString version = service<RemoteConfig>().version();
  for (QString rule : rules.split(QLatin1Char('|'))) {
    rule = rule.trimmed();
    if (rule.isEmpty()) continue;
    QChar sign;
    if (rule.startsWith(QLatin1Char('>')) || rule.startsWith(QLatin1Char('<'))) {
      sign = rule[0];
      rule = rule.mid(1).trimmed();
    }
    // A rule that is not a plain dotted number after its sign is passed over, and the remaining
    // rules still count.
    if (!dotted.match(rule).hasMatch()) continue;
    // The signs are strict: version 2.0 does not satisfy ">2.0", and 2.0.1 does. A rule without a
    // sign asks for equality, where 2.0 and 2.0.0 are the same.
    const int order = compareVersions(version, rule);
    if ((sign == QLatin1Char('>') && order > 0) || (sign == QLatin1Char('<') && order < 0) ||
        (sign.isNull() && order == 0))
      return true;
  }
  return false;
}

// A flag is on when its status is truthy and the version rules of at least one field match. With
// such a status and "macos" set to ">2.0", version 2.1 turns it on. An absent flag is off, as the
// empty object has no field to match.
bool isRemoteFlagOn(const QString& key) {
  const Json flag = parsedObject(service<RemoteConfig>().value(key), "{}");
  if (!flag.is_object() || !isTruthy(flag.value("status", Json()))) return false;
  auto& config = service<AppConfigService>();
  const QString channel = config.channel();
  const QString bundle = service<RemoteConfig>().bundleId();
  const QString sep = QStringLiteral("::");
  // The fields go from channel and bundle to their combination, joined by "::", and then to the
  // platform alone and with the bundle. One match is enough, so a field cannot veto another.
  for (const QString& field : {channel, bundle, channel + sep + bundle, QStringLiteral("macos"),
                               QStringLiteral("macos") + sep + bundle})
    if (matchesVersionRule(field, flag)) return true;
  return false;
}

// Accepts two shapes of configuration: the map under "config", or else the one under "const" and
// "kv". With neither, the map is empty apart from the language entry.
void BackendRemoteConfig::setKeyMap(const Json& object, const std::optional<QString>& language) {
  Json map = Json::object();
  if (object.is_object() && object.contains("config") && !object["config"].is_null()) {
    map = object["config"];
  } else if (object.is_object() && object.contains("const") && object["const"].is_object() &&
             object["const"].contains("kv") && !object["const"]["kv"].is_null()) {
    map = object["const"]["kv"];
  }
  // Thrown before the shared state is touched, so the previous key map remains in use.
  if (!map.is_object()) throw AppError("the configuration's key map is not an object");
  QHash<QString, QString> keys;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Null entries are left out of the map instead of being stored as text.
    if (it->is_null()) continue;
    QString text = toQString(it.value());
    // The server's text carries line breaks as a backslash followed by n; they become real ones
    // here.
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    keys.insert(QString::fromStdString(it.key()), text);
  }
  auto& remote = service<RemoteConfig>();
  // Inserted after the loop, so it replaces an entry of the same name from the server.
  keys.insert(QStringLiteral("currentLang"), language.value_or(remote.language));
  // The new map is completed first and then takes the place of the old one whole, so keys the
  // server no longer sends disappear.
  remote.keyMap = std::move(keys);
}

QCoro::Task<> BackendRemoteConfig::apply(Json object, ApplyOptions options) {
  auto& remote = service<RemoteConfig>();
  const auto shell = shellSteps();
  const auto connection = connectionSteps();
  const auto content = contentSteps();
  const QString language = options.language.value_or(remote.language);

  // Comes first because the remote values read below are taken from this map. If it throws, none
  // of the later steps run.
  setKeyMap(object, language);

  // The update record: the flag of the update flow, then what the server sent.
  Json record = Json::object();
  // Carried over from the old record, since the rest of that record is replaced. An entry of the
  // same name from the server overrides it in the copy below.
  record["isUpdating"] =
      remote.updateRecord.is_object() && remote.updateRecord.contains("isUpdating")
          ? remote.updateRecord["isUpdating"]
          : Json(false);
  const Json* update = nullptr;
  // "app_update" wins by being present. If it is not an object, nothing is copied and the older
  // place is not consulted.
  if (object.contains("app_update"))
    update = &object["app_update"];
  else if (object.contains("const") && object["const"].is_object() &&
           object["const"].contains("update"))
    update = &object["const"]["update"];
  if (update && update->is_object())
    for (auto it = update->begin(); it != update->end(); ++it) record[it.key()] = it.value();
  remote.updateRecord = std::move(record);

  // The version has to be in place before the mode is recomputed, since the mode of an http host
  // is the remote API version. The loads further down then run with the new mode.
  remote.apiVersion = remote.value(QStringLiteral("api_version"), QStringLiteral("3")).toLower();
  service<HostState>().recomputeApiMode();

  remote.appReviewSwitch = isRemoteFlagOn(QStringLiteral("app_review_switch"));

  if (const auto modes = remote.value(QStringLiteral("routing_modes"))) {
    const Json parsed = parseJson(modes->toUtf8());
    // A value that is not an object leaves the earlier modes in force; the split settings are
    // applied in either case.
    if (parsed.is_object()) remote.routingModes = parsed;
  }
  connection->applySplitSettings();

  const Json masking = parsedObject(remote.value(QStringLiteral("node_region_masking")), "{}");
  if (masking.is_object()) {
    if (const auto entry = matchingEntry(masking)) {
      const bool masked = isTruthy(entry->second);
      // The names are refreshed only when the switch really flips. When no pattern matches the
      // channel, the masking stays as it was.
      const bool changed = masked != remote.regionMasking;
      remote.regionMasking = masked;
      if (changed) connection->refreshMaskedNames();
    }
  }

  const Json startPages = parsedObject(remote.value(QStringLiteral("anonymous_start_page")), "{}");
  if (startPages.is_object()) {
    // A matching entry with null means the login page, whereas no matching entry keeps the current
    // page.
    if (const auto entry = matchingEntry(startPages))
      remote.anonymousStartPage =
          entry->second.is_null() ? QStringLiteral("login") : toQString(entry->second);
  }

  const auto coupons = remote.value(QStringLiteral("enable_coupon"));
  // Coupons are on unless the server sends a value that says otherwise.
  remote.couponsEnabled = coupons ? isTruthy(coupons) : true;
  remote.officialWebDomain = remote.value(QStringLiteral("official_web_domain"), QString());
  remote.wendleClientId = remote.value(QStringLiteral("wendle_client_id"), QString());
  // A limit that is absent or not a whole number becomes 3.
  remote.popupDisplayLimit =
      integerOf(remote.value(QStringLiteral("popup_display_limit"))).value_or(3);

  if (const auto sites = remote.value(QStringLiteral("split_routing_popular_sites"))) {
    Json parsed = parseJson(sites->toUtf8());
    // The list is taken over whole or not at all: a single entry that is not an object keeps the
    // current sites.
    bool valid = parsed.is_array();
    if (valid)
      for (const Json& site : parsed) valid = valid && site.is_object();
    if (valid) {
      for (Json& site : parsed) {
        // Logos come from the sites already known, matched by name, and replace whatever logo the
        // server sent. A site whose name is not known gets an empty logo.
        std::string logo;
        for (const Json& known : remote.popularSites)
          if (known.is_object() && known.value("name", Json()) == site.value("name", Json()) &&
              known.contains("logo"))
            logo = toStd(toQString(known["logo"]));
        site["logo"] = logo;
      }
      remote.popularSites = std::move(parsed);
    } else {
      qCDebug(lcBackend).noquote() << QStringLiteral("split_routing_popular_sites does not parse");
    }
  }

  connection->syncRuleSetsWithRemote();
  connection->applyConnectionSettings();
  // The parental lock is looked up with find, so the step is skipped where no such service is
  // registered.
  if (auto lock = ServiceLocator::instance().find<ParentalLockAvailability>())
    lock->refreshAvailability();
  applyRemoteLogSettings();
  shell->loadMenus();

  if (object.contains("last_modified") && object["last_modified"].is_object())
    backendApi()->storeServerStamps(object["last_modified"], true);

  // Reloading content needs a root context and a host in use. Without them the settings above
  // still apply, and these loads are left out.
  if (shell->hasRootContext() && service<HostState>().domainsResolved) {
    content->loadInAppMessages();
    shell->refreshTranslations(language, options.timeout);
    // The ads are loaded without being awaited, so a slow answer does not hold up the steps below.
    runGuarded(notifyWhenAdsChanged(content->loadAds(language, options.timeout)));
    connection->loadRegions(language, options.timeout);
    content->loadFeatureTours(language, options.timeout);
    service<LocaleModel>().notifyListeners();
  }

  saveHubLists();
  applySessionTimeout();
  applyUpdateInterval();

  // The scheduling task is created in any case; the option decides merely whether apply waits for
  // its end.
  QCoro::Task<> scheduling = shell->scheduleStoredNotifications();
  content->clearFailedAdUnits();
  if (options.awaitNotifications) co_await std::move(scheduling);
}

void BackendRemoteConfig::applyRemoteLogSettings() {
  try {
    auto& remote = service<RemoteConfig>();
    const Json events = parsedObject(remote.value(QStringLiteral("new_relic_log_events")), "{}");
    if (events.is_object()) remote.remoteLogFlags = events;
    // An absent token is passed on as "{}", which is not empty and so is compared and stored like
    // any other. A token the server withdraws thus reaches the starter as no platform token.
    runGuarded(startRemoteLogWhenChanged(
        remote.value(QStringLiteral("new_relic_token"), QStringLiteral("{}"))));
  } catch (...) {
    // Remote-log settings never disturb the apply.
  }
}

void BackendRemoteConfig::saveHubLists() {
  try {
    auto& remote = service<RemoteConfig>();
    auto& config = service<AppConfigService>();
    const QString hubs = remote.value(QStringLiteral("hub_domains"), QString());
    // Written only when the merge brought a new host, so a repeated configuration causes no write.
    // An empty list from the server leaves the saved one alone. A failure in this method is
    // swallowed, and apply carries on.
    if (!hubs.isEmpty() && mergeRemoteList(hubs, config.savedHostList)) saveHostList();
    const QString needles = remote.value(QStringLiteral("hub_needles"), QString());
    if (!needles.isEmpty() && mergeRemoteList(needles, config.savedNeedleList)) saveNeedleList();
  } catch (...) {
  }
}

void BackendRemoteConfig::applySessionTimeout() {
  try {
    auto analytics = ServiceLocator::instance().find<AnalyticsService>();
    const auto minutes =
        integerOf(service<RemoteConfig>().value(QStringLiteral("session_timeout_duration")));
    // Without a whole number from the server, or without an analytics backend, the session
    // time-out is left unchanged.
    if (analytics && analytics->backend() && minutes)
      analytics->backend()->setSessionTimeout(*minutes);
  } catch (...) {
  }
}

void BackendRemoteConfig::applyUpdateInterval() {
  auto& remote = service<RemoteConfig>();
  int interval = integerOf(remote.value(QStringLiteral("config_update_interval"))).value_or(15);
  // Zero and negative intervals would make the schedule meaningless, so they count as the default
  // of 15 minutes.
  if (interval < 1) interval = 15;
  // Only a changed interval starts the timer again; an unchanged one leaves it running
  // undisturbed.
  if (interval != remote.scheduleFrequency) {
    remote.scheduleFrequency = interval;
    shellSteps()->startConfigRefreshTimer();
  }
  const std::optional<QDateTime> fetched = backendApi()->fetchTime(QStringLiteral("config"));
  // With an interval of 15 the stored time is 12 minutes, or 720 seconds, after the last fetch. If
  // no fetch is recorded, it counts from now.
  const QDateTime next =
      fetched.value_or(clock().now()).addSecs(qint64(remote.scheduleFrequency - 3) * 60);
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>())
    runGuarded(prefs->set(pref::kNextConfig, nextConfigText(next)));
}

void BackendRemoteConfig::startConfigRefreshTimer() {
  // Stopping first means that a second start replaces the timer instead of adding another one.
  stopConfigRefreshTimer();
  refreshTimer() = repeating(Milliseconds(60000), &timerOwner(), [] {
    RefreshOptions options;
    // The tick comes once a minute, but the age passed on is the whole interval, 900000 ms for 15
    // minutes. It is read at each tick, so a new interval takes effect at the next one. The
    // product is formed in 64 bits, since an int would overflow above 35791 minutes.
    options.maxAge = Milliseconds(qint64(service<RemoteConfig>().scheduleFrequency) * 60000);
    runGuarded(refresh(options));
  });
}

void BackendRemoteConfig::stopConfigRefreshTimer() {
  if (refreshTimer()) {
    refreshTimer()->stop();
    // Deletion is left to the event loop, so a stop may also come from within the timer's own
    // tick.
    refreshTimer()->deleteLater();
  }
  refreshTimer() = nullptr;
}

bool BackendRemoteConfig::configRefreshTimerActive() {
  return refreshTimer() && refreshTimer()->isActive();
}

QCoro::Task<Json> BackendRemoteConfig::fetch(QString base, std::optional<bool> fallbackToStored,
                                             QString state, std::optional<Milliseconds> timeout,
                                             QString token) {
  Json params = Json{{"active", inForeground()}, {"token", toStd(token)}};
  if (!state.isEmpty()) params["state"] = toStd(state);
  RequestOptions options;
  options.params = std::move(params);
  options.timeout = timeout;
  QString path;
  if (!base.isEmpty()) {
    // A named base is asked directly. Path and transport follow the mode of that host, which can
    // differ from the mode of the chosen one.
    const QString mode = apiModeForHost(base);
    path = pickApiPath(base + QStringLiteral("/api/v3/configurations"),
                       base + QStringLiteral("/light/dispatch/v2?cmd=const"), mode);
    options.transport = mode;
    options.absolute = true;
    options.base = base;
  } else {
    path = pickApiPath(QStringLiteral("/api/v3/configurations"),
                       QStringLiteral("/light/dispatch/v2?cmd=const"));
  }
  ApiResult result = co_await backendApi()->request(path, std::move(options));
  if (!result.isError()) {
    const Json& data = result.data();
    if (data.is_object() && data.value("status", Json()) == "ok") co_return data;
    // An answer that arrived but does not say "ok" is an error with the server's reason. The
    // stored copy is not tried in that case; it is for requests that failed.
    throw AppError(data.is_object() ? toQString(data.value("reason", Json()))
                                    : QStringLiteral("invalid configuration"));
  }
  // Without an explicit choice the stored copy is used only while no host is resolved. With a host
  // in use, the failure is reported instead.
  const bool useStored =
      fallbackToStored ? *fallbackToStored : !service<HostState>().domainsResolved;
  if (useStored) {
    const QString serverConfigKey = QStringLiteral("serverConfig");
    std::optional<Json> stored = co_await secureStoreReadJson(serverConfigKey);
    // Returned just like a server answer, so refresh stores, marks and applies it in the same way.
    if (stored && stored->is_object()) co_return *stored;
  }
  // With neither an answer nor a stored copy, the API version goes back to "3" and the mode
  // follows it before the failure is thrown.
  service<RemoteConfig>().apiVersion = QStringLiteral("3");
  service<HostState>().recomputeApiMode();
  throw ApiException::fromErrorMap(result.error());
}

QCoro::Task<RefreshOutcome> BackendRemoteConfig::refresh(RefreshOptions options) {
  // Held by a shared pointer, because the awaits below may outlast the locator's own hold on the
  // service.
  const std::shared_ptr<RemoteConfig> remote = heldService<RemoteConfig>();
  // Read once, so that the request, the cache entry and the apply belong to the same language even
  // when the user switches during the wait.
  const QString language = remote->language;
  auto api = backendApi();
  FreshnessOptions freshness;
  freshness.maxAge = options.maxAge;
  freshness.useServerStamp = options.useServerStamp;
  freshness.language = language;
  std::exception_ptr failure;
  if (api->needsRefresh(QStringLiteral("config"), freshness)) {
    try {
      api->setInFlight(QStringLiteral("config"), true);
      const QString base = options.base.value_or(QString());
      Json object = co_await fetch(base, options.fallbackToStored, options.state, options.timeout,
                                   userToken());
      runGuarded(
          secureStoreWrite(QStringLiteral("serverConfig"), QString::fromStdString(object.dump())));
      // Marked before apply, because apply computes the time of the next fetch from this stamp.
      api->markFetched(QStringLiteral("config"), language);
      // The cache gets its copy before the object is moved into apply, and keeps it even when
      // applying fails.
      remote->perLanguageConfig.insert(language, object);
      ApplyOptions apply;
      apply.language = language;
      apply.awaitNotifications = options.awaitNotifications;
      apply.timeout = options.timeout;
      co_await BackendRemoteConfig::apply(std::move(object), apply);
      // Cleared before the language check, since a nested refresh sets and clears the mark for
      // itself.
      api->setInFlight(QStringLiteral("config"), false);
      // The language changed during the run, so what was applied is for the old one. The run is
      // repeated for the new language, without the age, stamp and reapply options of this call,
      // and ends once the language holds still for a whole run.
      if (remote->language != language) {
        RefreshOptions again;
        again.base = options.base;
        again.state = options.state;
        again.fallbackToStored = options.fallbackToStored;
        again.awaitNotifications = options.awaitNotifications;
        again.timeout = options.timeout;
        const RefreshOutcome second = co_await refresh(std::move(again));
        failure = second.failure;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A throw above skips the normal clearing, and a mark left behind would show a fetch that is
    // no longer running.
    if (failure) api->setInFlight(QStringLiteral("config"), false);
    co_return RefreshOutcome{failure};
  }
  // No fetch is due. On request the cached configuration of the current language is applied again
  // without asking the server.
  if (options.reapplyCached && remote->perLanguageConfig.contains(language)) {
    try {
      ApplyOptions apply;
      apply.language = language;
      apply.awaitNotifications = options.awaitNotifications;
      apply.timeout = options.timeout;
      const auto languageConfig = remote->perLanguageConfig.value(language);
      co_await BackendRemoteConfig::apply(languageConfig, apply);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_return RefreshOutcome{failure};
}

// Text that is absent, not a number or not finite gives the fallback, and the result is never
// below 0: "1.5" gives 1.5, "inf" the fallback and "-2" gives 0. A negative fallback becomes 0 as
// well.
double remoteNumber(const QString& key, double fallback) {
  bool ok = false;
  double v = service<RemoteConfig>().value(key, QString()).trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) v = fallback;
  return std::max(v, 0.0);
}

}  // namespace app

/*
 * Keeps what is known about the device's own public address, its ISP and its country, with their
 * sources and times. A lookup asks STUN servers first, then web services; the address goes to
 * setPublicIp, which takes the ISP from the cache or starts a request for it. Network changes mark
 * an event and schedule a delayed lookup, which a timer may repeat. Address lookups are not
 * started while the tunnel is up. ipLookup_ and ispLookup_ hold the work as shared runs, so
 * several callers can wait for the same one.
 */
#include "network_facts.h"

#include "ip_lookup.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/analytics.h"
#include "app/core/async.h"
#include "app/core/connection_state.h"
#include "app/core/core_settings.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/vpn_channel.h"

#include <algorithm>

namespace app {

namespace {

// The parameters are taken by value, so the coroutine frame owns the task and the event until the
// end. The event is set after a failed task too, otherwise its waiters would hang, and onDone runs
// before it, so they see its effects.
QCoro::Task<> driveRun(QCoro::Task<> task, std::shared_ptr<AsyncEvent> done,
                       std::function<void()> onDone) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A shared run never fails its waiters.
  }
  if (onDone) onDone();
  done->set();
}

QCoro::Task<QString> runStunProbe(QString host, int port, bool preferIpv6) {
  StunProbe probe(host, port, preferIpv6);
  const StunResult result = co_await probe.run();
  co_return result.text();
}

bool isFresh(const QVariant& at, Milliseconds freshFor) {
  if (!at.canConvert<QDateTime>()) return false;
  const QDateTime t = at.toDateTime();
  return t.isValid() && t.msecsTo(clock().now()) < freshFor.count();
}

// Waits for a run, never past the deadline (none: without limit); failures are ignored.
QCoro::Task<> waitBefore(SharedRunPtr run, std::optional<qint64> deadlineMs) {
  if (!run || run->isDone()) co_return;
  if (!deadlineMs) {
    co_await run->wait();
    co_return;
  }
  // The deadline is a point in time, not a length, so several waits in a row share one budget.
  // With 5000 ms in total and 3000 ms already spent, this wait gets at most 2000 ms.
  const qint64 remaining = *deadlineMs - clock().nowMs();
  if (remaining <= 0) co_return;
  QCoro::Task<> runWait = run->wait();
  co_await awaitWithin(std::move(runWait), Milliseconds(remaining));
}

// The "/api/v3/isp/lookup" answer's data; throws on an error answer or a refusal.
QCoro::Task<Json> lookupIspApi(BackendApiClient& api, QString ip) {
  RequestOptions options;
  options.params = Json{{"ip", toStd(ip)}};
  const QString path = pickApiPath(QStringLiteral("/api/v3/isp/lookup"), std::nullopt);
  const ApiResult result = co_await api.request(path, options);
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (data.is_object() && data.value("status", Json()) == "ok") co_return data;
  throw std::runtime_error(data.is_object() ? textForm(memberOf(data, "reason")).toStdString()
                                            : std::string("no data"));
}

}  // namespace

// --- SharedRun ---

std::shared_ptr<SharedRun> SharedRun::start(QCoro::Task<> task) {
  auto run = std::make_shared<SharedRun>();
  run->done_ = std::make_shared<AsyncEvent>();
  // The returned task can be dropped, as a QCoro coroutine starts at once and runs on without its
  // task object. Work that never suspends is therefore already done when start returns.
  driveRun(std::move(task), run->done_, {});
  return run;
}

std::shared_ptr<SharedRun> SharedRun::finished() {
  auto run = std::make_shared<SharedRun>();
  run->done_ = std::make_shared<AsyncEvent>();
  run->done_->set();
  return run;
}

bool SharedRun::isDone() const { return done_ && done_->isSet(); }

QCoro::Task<> SharedRun::wait() const {
  std::shared_ptr<AsyncEvent> done = done_;
  if (done) co_await done->wait();
}

// --- NetworkFacts ---

NetworkFacts::NetworkFacts(ConnectionService& tunnel) : QObject(&tunnel), tunnel_(tunnel) {
  api_ = [] { return ServiceLocator::instance().find<BackendApiClient>(); };
  runStun_ = &runStunProbe;
  setDetectedCountry_ = [](const QString& country) {
    app::service<LocaleModel>().setCountry(country);
  };
  networkChangeTimer_ = clock().createTimer(this);
  networkChangeTimer_->setSingleShot(true);
  connect(networkChangeTimer_, &ClockTimer::timeout, this,
          [this] { runGuarded(networkChangeTimerFired()); });
}

NetworkFacts::~NetworkFacts() = default;

bool NetworkFacts::tunnelUp() const { return tunnel_.tunnelUp(); }

void NetworkFacts::loadCache(const PreferenceStore& preferences) {
  // Facts gathered in this session are not overwritten by the stored ones.
  if (!ipFacts_.isEmpty()) return;
  std::optional<QString> text;
  try {
    text = preferences.find(pref::kIpMetaCache);
  } catch (const PreferenceTypeError&) {
    return;
  }
  if (!text) return;
  const Json cache = parseJson(text->toUtf8());
  if (!cache.is_object()) return;
  try {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (!it.value().is_object()) continue;
      QVariantMap facts = jsonToVariant(it.value()).toMap();
      for (const char* timeKey : {"country_at", "isp_at"}) {
        const Json& v = memberOf(it.value(), timeKey);
        // saveIpMetaCache writes times as milliseconds since the epoch; they are turned back into
        // dates here because isFresh works on date values.
        if (v.is_number_integer())
          facts.insert(QLatin1String(timeKey), QDateTime::fromMSecsSinceEpoch(v.get<qint64>()));
      }
      const QString address = QString::fromStdString(it.key());
      ipFacts_.insert(address, facts);
      // With several entries the last one read wins. It fills only the last known facts and not
      // currentIp_, so isIpStale still asks for a lookup.
      lastKnownIp_ = address;
      lastKnownIsp_ = optionalText(it.value(), "isp").value_or(QString());
      lastKnownIspKeyword_ = optionalText(it.value(), "isp_keyword").value_or(QString());
      ipFactsCached_ = true;
    }
  } catch (...) {
    // The entries after a broken one are ignored.
  }
}

void NetworkFacts::setCurrentIp(const QString& ip) { currentIp_ = ip; }

// All three getters choose by currentIp_, so the address, ISP and keyword belong together. An
// address whose ISP is still unknown gives an empty ISP, not the one of the previous address.
QString NetworkFacts::publicIp() const { return currentIp_.isEmpty() ? lastKnownIp_ : currentIp_; }
QString NetworkFacts::isp() const { return currentIp_.isEmpty() ? lastKnownIsp_ : isp_; }
QString NetworkFacts::ispKeyword() const {
  return currentIp_.isEmpty() ? lastKnownIspKeyword_ : ispKeyword_;
}

void NetworkFacts::copyIntoLastKnown() {
  if (currentIp_.isEmpty()) return;
  lastKnownIp_ = currentIp_;
  lastKnownIsp_ = isp_;
  lastKnownIspKeyword_ = ispKeyword_;
}

// Empties the lookup slot once the run it holds has ended.
QCoro::Task<> NetworkFacts::clearIpLookupWhenDone(SharedRunPtr run) {
  QPointer<NetworkFacts> self(this);
  co_await run->wait();
  // A newer run may hold the slot by now, and clearing that would let a second lookup start beside
  // it.
  if (self && ipLookup_ == run) ipLookup_.reset();
}

QCoro::Task<> NetworkFacts::startIpLookup(bool retry, std::optional<Milliseconds> timeout) {
  QPointer<NetworkFacts> self(this);
  SharedRunPtr started = SharedRun::start(refreshPublicIp(retry, timeout));
  // The slot holds the started run until it ends; a run that ended at once leaves it empty.
  ipLookup_ = started->isDone() ? nullptr : started;
  if (!started->isDone()) {
    SharedRunPtr keep = started;
    co_await keep->wait();
    if (self && self->ipLookup_ == keep) self->ipLookup_.reset();
  }
}

QCoro::Task<> NetworkFacts::lookupPublicIp(bool retry, std::optional<Milliseconds> timeout) {
  if (tunnelUp()) co_return;
  // Joins the running lookup; the retry and timeout it was started with apply, not the ones passed
  // here.
  if (ipLookup_) {
    SharedRunPtr running = ipLookup_;
    co_await running->wait();
    co_return;
  }
  co_await startIpLookup(retry, timeout);
}

QCoro::Task<> NetworkFacts::refreshPublicIpIfStale(bool retry) {
  // During a recent change the timer brings its own lookup, so none is started here.
  if (!isNetworkChangeRecent() && isIpStale()) co_await lookupPublicIp(retry);
}

QCoro::Task<> NetworkFacts::refreshPublicIp(bool retry, std::optional<Milliseconds> timeout) {
  QPointer<NetworkFacts> self(this);
  std::pair<QString, QString> found = co_await lookupIpAndCountry(timeout);
  if (retry) {
    // The retry is driven by a missing country, even when an address was found. The pauses are 2,
    // 4 and 6 seconds, so at most four lookups are made, with 12 seconds of waiting between them.
    for (int n = 1; n <= 3 && found.second.isEmpty(); ++n) {
      co_await sleepFor(Milliseconds(2000 * n));
      if (!self || tunnelUp()) co_return;
      found = co_await lookupIpAndCountry(timeout);
      if (!self) co_return;
    }
  }
  if (!self) co_return;
  const auto& [country, ip] = found;
  if (!ip.isEmpty()) {
    // Not awaited, so a slow ISP request does not prolong this lookup. setPublicIp sets currentIp_
    // before it first suspends, and expireNetworkChange needs that new address for its comparison.
    runGuarded(setPublicIp(ip));
    expireNetworkChange();
  }
  if (!country.isEmpty() && !tunnelUp() && setDetectedCountry_) setDetectedCountry_(country);
}

QCoro::Task<std::pair<QString, QString>> NetworkFacts::lookupIpAndCountry(
    std::optional<Milliseconds> timeout) {
  QPointer<NetworkFacts> self(this);
  // This pair is the address and the server that gave it, while the method itself returns the
  // country first and the address second.
  const std::pair<QString, QString> stun = co_await lookupIpViaStun();
  std::shared_ptr<BackendApiClient> client = api_ ? api_() : nullptr;
  QString ip = stun.first;
  if (ip.isEmpty() && client) ip = co_await fetchPublicIp(*client, timeout);
  if (!self) co_return std::make_pair(QString(), QString());
  if (!ip.isEmpty()) {
    ipSource_ =
        stun.first.isEmpty() ? QStringLiteral("ipify") : QStringLiteral("stun:") + stun.second;
    ipAt_ = clock().now();
    if (client) {
      const QString country = co_await fetchIpCountry(*client, this, ip, timeout);
      if (!country.isEmpty()) co_return std::make_pair(country, ip);
    }
  }
  if (!client) co_return std::make_pair(QString(), ip);
  // Reached when the address or its country is still missing. An address found above is kept, and
  // this answer then supplies just the country.
  const QMap<QString, QString> info = co_await fetchIpInfo(*client, this, false, timeout);
  if (!self) co_return std::make_pair(QString(), QString());
  if (ip.isEmpty()) {
    if (!info.value(QStringLiteral("ip")).isEmpty()) {
      ipSource_ = QStringLiteral("ipinfo");
      ipAt_ = clock().now();
    }
    ip = info.value(QStringLiteral("ip"));
  }
  co_return std::make_pair(info.value(QStringLiteral("country")), ip);
}

QCoro::Task<> NetworkFacts::setPublicIp(QString ip) {
  if (tunnelUp()) co_return;
  QPointer<NetworkFacts> self(this);
  if (ip != currentIp_) {
    setCurrentIp(QString());
    isp_.clear();
    ispKeyword_.clear();
    // The slot is dropped so that the new address does not wait for the old one's ISP request,
    // whose result lookupIsp files under its own address.
    ispLookup_.reset();
    // storeCountry writes only the entry of the current address, so a country found before this
    // address became current is saved here.
    saveIpMetaCache(ip);
  }
  setCurrentIp(ip);
  // For an unchanged address a running ISP request is awaited. If it succeeds, its fresh entry
  // serves the check below and, unless the bypass is set, no second request is sent; if it fails
  // and no fresh entry exists, a new one starts.
  if (ispLookup_) {
    SharedRunPtr pending = ispLookup_;
    co_await pending->wait();
    if (!self) co_return;
  }
  const QVariantMap entry = ipFacts_.value(ip);
  const bool bypass = ispCacheBypass_;
  ispCacheBypass_ = false;
  if (!bypass && isFresh(entry.value(QStringLiteral("isp_at")), kFreshFor) &&
      entry.contains(QStringLiteral("isp"))) {
    isp_ = entry.value(QStringLiteral("isp")).toString();
    ispKeyword_ = entry.value(QStringLiteral("isp_keyword")).toString();
    ispSource_ = QStringLiteral("cache");
    ispAt_ = entry.value(QStringLiteral("isp_at")).toDateTime();
    copyIntoLastKnown();
    ispLookup_ = SharedRun::finished();
    Q_EMIT changed();
    co_return;
  }
  ispLookup_ = SharedRun::start(lookupIsp(ip));
  mergeServerContext(Json{{"ip_metadata", {{"ip", toStd(currentIp_)}}}});
}

QCoro::Task<> NetworkFacts::lookupIsp(QString ip) {
  QPointer<NetworkFacts> self(this);
  std::shared_ptr<BackendApiClient> client = api_ ? api_() : nullptr;
  if (!client) co_return;
  Json data;
  try {
    data = co_await lookupIspApi(*client, ip);
  } catch (...) {
    co_return;  // the facts stay as they were
  }
  if (!self) co_return;
  // Read again after the request, so a country stored meanwhile stays in the entry.
  QVariantMap entry = ipFacts_.value(ip);
  entry.insert(QStringLiteral("isp"), optionalText(data, "isp").value_or(QString()));
  entry.insert(QStringLiteral("isp_keyword"),
               optionalText(data, "isp_keyword").value_or(QString()));
  entry.insert(QStringLiteral("isp_at"), clock().now());
  ipFacts_.insert(ip, entry);
  // An answer for an address that has been replaced is kept in ipFacts_ but leaves the shown facts
  // and the preferences alone.
  if (ip == currentIp_) {
    isp_ = entry.value(QStringLiteral("isp")).toString();
    ispKeyword_ = entry.value(QStringLiteral("isp_keyword")).toString();
    ispSource_ = QStringLiteral("net");
    ispAt_ = entry.value(QStringLiteral("isp_at")).toDateTime();
    copyIntoLastKnown();
    saveIpMetaCache();
    Q_EMIT changed();
  }
}

QCoro::Task<> NetworkFacts::refreshIsp(std::optional<Milliseconds> timeout) {
  QPointer<NetworkFacts> self(this);
  std::optional<qint64> deadline;
  if (timeout) deadline = clock().nowMs() + timeout->count();
  co_await waitBefore(ipLookup_, deadline);
  if (!self) co_return;
  // Wrapped as a shared run so that the wait can end at the deadline while the refresh continues.
  SharedRunPtr stale = SharedRun::start(refreshPublicIpIfStale());
  co_await waitBefore(stale, deadline);
  if (!self) co_return;
  if (!currentIp_.isEmpty()) runGuarded(setPublicIp(currentIp_));
  co_await waitBefore(ispLookup_, deadline);
}

QCoro::Task<QString> NetworkFacts::stunRequest(int port, QString server, bool viaTunnel,
                                               bool preferIpv6) {
  try {
    // With the tunnel up, a request via the tunnel goes through the VPN channel; every other case
    // uses the direct probe.
    if (!viaTunnel || !tunnelUp()) {
      if (!runStun_) co_return QString();
      StunRunner run = runStun_;
      const QString ip = co_await run(server, port, preferIpv6);
      co_return ip;
    }
    platform::MethodArguments arguments;
    arguments.insert(QStringLiteral("server"), server);
    arguments.insert(QStringLiteral("port"), QString::number(port));
    arguments.insert(QStringLiteral("prefer_ipv6"),
                     preferIpv6 ? QStringLiteral("true") : QStringLiteral("false"));
    const QString getStunIpMethod = QStringLiteral("get_stun_ip");
    const VpnAnswer answer = co_await invokeVpnMethod(getStunIpMethod, arguments);
    if (!answer.hasValue() || answer.value.typeId() != QMetaType::QVariantMap) co_return QString();
    co_return answer.value.toMap().value(QStringLiteral("ip")).toString();
  } catch (...) {
  }
  co_return QString();
}

QCoro::Task<std::pair<QString, QString>> NetworkFacts::lookupIpViaStun() {
  QPointer<NetworkFacts> self(this);
  const QList<StunServerEntry> servers = stunServerList();
  for (const StunServerEntry& entry : servers) {
    const QString ip = co_await stunRequest(entry.port, entry.host);
    if (!self) break;
    if (!ip.isEmpty()) co_return std::make_pair(ip, entry.host);
  }
  co_return std::make_pair(QString(), QString());
}

void NetworkFacts::saveIpMetaCache(std::optional<QString> ip) {
  const QString address = ip.value_or(currentIp_);
  if (address.isEmpty() || !ipFacts_.contains(address)) return;
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return;
  Json entry = Json::object();
  const QVariantMap facts = ipFacts_.value(address);
  for (auto it = facts.cbegin(); it != facts.cend(); ++it) {
    if (it.value().typeId() == QMetaType::QDateTime)
      entry[toStd(it.key())] = it.value().toDateTime().toMSecsSinceEpoch();
    else
      entry[toStd(it.key())] = variantToJson(it.value());
  }
  // The preference is replaced by this single address, so other addresses stay only in ipFacts_
  // for the session. The JSON is stored as text, which loadCache parses.
  const Json stored = Json{{toStd(address), entry}};
  prefs->setIfChanged(pref::kIpMetaCache.key, Json(stored.dump()));
}

void NetworkFacts::storeCountry(const QString& ip, const QString& country, const QString& source) {
  QVariantMap entry = ipFacts_.value(ip);
  entry.insert(QStringLiteral("country"), country);
  entry.insert(QStringLiteral("country_at"), clock().now());
  entry.insert(QStringLiteral("country_source"), source);
  countrySource_ = source;
  countryTime_ = entry.value(QStringLiteral("country_at")).toDateTime();
  ipFacts_.insert(ip, entry);
  saveIpMetaCache();
}

void NetworkFacts::noteCountrySource(const QString& source) {
  countrySource_ = source;
  countryTime_ = clock().now();
}

std::optional<QString> NetworkFacts::cachedCountry(const QString& ip) {
  // The bypass lasts for one call: this one misses, so fetchIpCountry asks the service, and the
  // next call reads the cache again.
  if (countryCacheBypass_) {
    countryCacheBypass_ = false;
    return std::nullopt;
  }
  const QVariantMap entry = ipFacts_.value(ip);
  if (!isFresh(entry.value(QStringLiteral("country_at")), kFreshFor)) return std::nullopt;
  const QString source = entry.value(QStringLiteral("country_source")).toString();
  countrySource_ = entry.contains(QStringLiteral("country_source"))
                       ? QStringLiteral("cache:") + source
                       : QStringLiteral("cache");
  countryTime_ = entry.value(QStringLiteral("country_at")).toDateTime();
  if (!entry.contains(QStringLiteral("country"))) return std::nullopt;
  return entry.value(QStringLiteral("country")).toString();
}

bool NetworkFacts::isIpStale() const {
  // A pending network event makes the address stale whatever its age, since it may belong to the
  // former network.
  const bool fresh = !networkEventAt_ && !currentIp_.isEmpty() && ipAt_ &&
                     ipAt_->msecsTo(clock().now()) < kIpStaleAfter.count();
  return !fresh;
}

bool NetworkFacts::isNetworkChangeTimerActive() const { return networkChangeTimer_->isActive(); }

bool NetworkFacts::isNetworkChangeRecent() const {
  return isNetworkChangeTimerActive() && networkEventAt_ &&
         networkEventAt_->msecsTo(clock().now()) < kNetworkChangeRecent.count();
}

void NetworkFacts::markNetworkEvent() {
  networkEventAt_ = clock().now();
  networkEventIp_ = currentIp_;
}

void NetworkFacts::expireNetworkChange() {
  if (tunnelUp() || !networkEventAt_) return;
  // With address A noted at the event, finding B settles the change and clears it. Finding A again
  // while the change is recent keeps the event, so the timer makes one more lookup.
  if (!isNetworkChangeRecent() || (!networkEventIp_.isEmpty() && networkEventIp_ != currentIp_))
    networkEventAt_.reset();
}

QString NetworkFacts::networkTypeKey(const QStringList& types) {
  QStringList kept;
  // Duplicates and other types are dropped and the rest sorted, so the order of the report does
  // not matter: wifi, none, mobile, wifi gives "mobile+wifi".
  for (const QString& t : types)
    if ((t == QLatin1String("wifi") || t == QLatin1String("mobile") ||
         t == QLatin1String("ethernet")) &&
        !kept.contains(t))
      kept << t;
  std::sort(kept.begin(), kept.end());
  return kept.join(QLatin1Char('+'));
}

void NetworkFacts::onNetworkChanged(const QStringList& types) {
  // An empty list is ignored as well, because all_of is true for it. Going from wifi to none and
  // back therefore leaves the type key unchanged.
  if (std::all_of(types.cbegin(), types.cend(),
                  [](const QString& t) { return t == QLatin1String("none"); }))
    return;
  const QString key = networkTypeKey(types);
  if (!networkTypeKnown_) {
    networkTypeKnown_ = true;
    networkTypeKeyValue_ = key;
    if (isIpStale()) scheduleIpRefresh();
    return;
  }
  const bool changedType = key != networkTypeKeyValue_;
  if (!key.isEmpty()) networkTypeKeyValue_ = key;
  // Marked before the tunnel check, so that the address counts as stale once the tunnel is down
  // again.
  markNetworkEvent();
  if (tunnelUp()) return;
  scheduleIpRefresh();
  if (changedType) {
    networkChangeTimer_->stop();
    networkChangeTimer_->start(kNetworkChangeTimer);
  }
}

void NetworkFacts::scheduleIpRefresh() {
  if (tunnelUp() || ipLookup_) return;
  SharedRunPtr run = SharedRun::start(scheduledRefresh());
  if (run->isDone()) return;
  // The slot is taken for the delay as well, so a burst of changes leads to one lookup and
  // lookupPublicIp joins it.
  ipLookup_ = run;
  runGuarded(clearIpLookupWhenDone(run));
}

QCoro::Task<> NetworkFacts::scheduledRefresh() {
  QPointer<NetworkFacts> self(this);
  co_await sleepFor(kScheduledRefreshDelay);
  if (!self || tunnelUp()) co_return;
  // Calls refreshPublicIp directly: lookupPublicIp would find this very run in ipLookup_ and wait
  // for itself forever.
  co_await refreshPublicIp(true);
}

QCoro::Task<> NetworkFacts::networkChangeTimerFired() {
  QPointer<NetworkFacts> self(this);
  if (tunnelUp() || !networkEventAt_) co_return;
  if (ipLookup_) {
    SharedRunPtr running = ipLookup_;
    co_await running->wait();
    if (!self) co_return;
  }
  // The awaited lookup may have cleared the event, in which case the change is settled and no
  // repeat is needed.
  if (tunnelUp() || !networkEventAt_) co_return;
  co_await lookupPublicIp(true);
}

}  // namespace app

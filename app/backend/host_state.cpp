/*
 * Keeps track of the backend host in use and runs the probes that decide it. A group of probes
 * shares one claim state: each pings its host, notes the outcome in
 * AppConfigService::probeResults, and the first suitable answer sets the chosen host and
 * domainsResolved. Callers wait on handles that are completed after the claim is settled. The
 * noted durations later pick the fastest host and sort the saved host list, which is kept in the
 * secure store with the needle list.
 */
#include "host_state.h"

#include "backend_logging.h"
#include "backend_settings.h"

#include "api_client.h"
#include "api_errors.h"

#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/connection_state.h"
#include "app/core/core_settings.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"

#include <algorithm>

namespace app {

namespace {
// Numbers the probes so that an older one still running can tell that a newer probe of the same
// host has replaced its record.
quint64 g_probeSequence = 0;

Json textList(const QStringList& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(toStd(s));
  return out;
}

}  // namespace

// A missing preference store and a failing lookup both count as no stored host.
std::optional<QString> storedHost() {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return std::nullopt;
  try {
    return prefs->find(pref::kHost);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Events are on by default: only a flag that is present and not truthy switches one off.
bool remoteLogEventOn(const char* name) {
  const Json& flags = service<RemoteConfig>().remoteLogFlags;
  if (!flags.is_object() || !flags.contains(name)) return true;
  return isTruthy(flags[name]);
}

// The mode is cached on first use, so a changed host or API version shows only after
// recomputeApiMode.
QString HostState::apiMode() {
  if (!apiMode_) apiMode_ = apiModeForHost(chosenHost);
  return *apiMode_;
}

void HostState::recomputeApiMode() { apiMode_ = apiModeForHost(chosenHost); }

void HostState::reset() { *this = HostState{}; }

QString apiModeForHost(const std::optional<QString>& host) {
  const QString h = host.value_or(service<HostState>().chosenHost);
  const QString version = service<RemoteConfig>().apiVersion;
  if (h.isEmpty()) return version;
  if (!h.startsWith(QLatin1String("http"))) return QStringLiteral("zelt");
  return version;
}

// Choosing the current host again does nothing, so no event is logged twice. The cached mode is
// refreshed right after the host, but isKnownHub is not; updateTestHubFlag does that.
void chooseDomain(const QString& host) {
  auto& state = service<HostState>();
  if (host == state.chosenHost) return;
  state.chosenHost = host;
  state.recomputeApiMode();
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
    analytics->logEvent(QStringLiteral("chosen_domain"), Json{{"host", toStd(host)}});
    analytics->setDefaultParameters(Json{{"host", toStd(host)}});
  }
  mergeServerContext(Json{{"chosen_domain", toStd(host)}});
}

void updateTestHubFlag(const std::optional<QString>& host) {
  auto& state = service<HostState>();
  state.isKnownHub =
      service<AppConfigService>().knownHubHosts().contains(host.value_or(state.chosenHost));
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
    // The stored host is sent only when the checked host is unknown; otherwise the parameter is
    // set to null.
    const std::optional<QString> stored = state.isKnownHub ? std::nullopt : storedHost();
    analytics->setDefaultParameters(Json{{"test_hub", stored ? Json(toStd(*stored)) : Json()}});
  }
}

std::optional<QString> ProbeAnswer::host() const {
  if (!map.is_object() || !map.contains("host") || !map["host"].is_string()) return std::nullopt;
  return toQString(map["host"]);
}

// The raw error is passed on even when the answer has no "error" fields.
ErrorMap ProbeAnswer::error() const {
  ErrorMap e;
  if (hasError()) e.fields = map["error"];
  e.raw = raw;
  return e;
}

PendingProbe::PendingProbe() : done_(std::make_unique<AsyncEvent>()) {}
PendingProbe::~PendingProbe() = default;
bool PendingProbe::isDone() const { return done_->isSet(); }

// Hands out a copy, so several waiters can each receive the answer, also after completion.
QCoro::Task<std::optional<ProbeAnswer>> PendingProbe::wait() {
  co_await done_->wait();
  std::optional<ProbeAnswer> answer = answer_;
  co_return answer;
}

// The first completion counts and later ones are ignored. The answer is stored before the event is
// set, because woken waiters read it straight away.
void PendingProbe::complete(std::optional<ProbeAnswer> answer) {
  if (done_->isSet()) return;
  answer_ = std::move(answer);
  done_->set();
}

QCoro::Task<std::vector<std::optional<ProbeAnswer>>> waitForProbes(
    std::vector<ProbeHandle> probes) {
  std::vector<std::optional<ProbeAnswer>> answers;
  answers.reserve(probes.size());
  // The probes already run side by side, so waiting in turn takes about as long as the slowest.
  // Answers keep the order of the handles, which must not be null.
  for (const ProbeHandle& probe : probes) {
    std::optional<ProbeAnswer> answer = co_await probe->wait();
    answers.push_back(std::move(answer));
  }
  co_return answers;
}

// Pings one host and records the outcome. A failure is returned as an answer carrying the host
// and, if there is one, the error; no value comes back only when handling the answer itself
// throws.
QCoro::Task<std::optional<ProbeAnswer>> probeDomain(
    QString host, std::function<void(const ProbeAnswer&)> onAnswer,
    std::optional<Milliseconds> timeout) {
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  const QDateTime start = clock().now();
  // The duration uses the monotonic clock, so a change of the system time cannot distort it.
  const qint64 startMono = clock().monotonicMs();
  const quint64 probe = ++g_probeSequence;
  // Status 0 means still running, 1 answered and -1 failed. Starting a probe resets the record, so
  // an earlier success stops counting until this one ends.
  AppConfigService::ProbeRecord fresh{start, 0, 0,
                                      apiModeForHost(host) == QLatin1String("zelt")
                                          ? QStringLiteral("zelt")
                                          : QStringLiteral("http"),
                                      probe};
  if (auto* record = config->probeRecord(host))
    *record = fresh;
  else
    config->probeResults.emplace_back(host, fresh);

  // The caller's timeout applies only while no host is resolved: 30000 ms then means 30 seconds,
  // but with a resolved host the limit is 60 seconds.
  const Milliseconds limit =
      service<HostState>().domainsResolved || !timeout ? Milliseconds(60000) : *timeout;
  ProbeAnswer answer;
  try {
    Json data = co_await backendApi()->ping(limit, host);
    answer.map = std::move(data);
    // The inner try keeps a problem with the country from turning a good ping into a failed one.
    try {
      auto connection = ServiceLocator::instance().find<ConnectionService>();
      const bool tunnelUp = connection && connection->tunnelUp();
      const QString country =
          answer.map.contains("country_code") ? toQString(answer.map["country_code"]) : QString();
      if (!tunnelUp && !country.isEmpty()) {
        service<LocaleModel>().setCountry(country);
        if (connection) connection->noteCountrySource(QStringLiteral("ping"));
      }
    } catch (const std::exception& e) {
      qCDebug(lcBackend).noquote()
          << QStringLiteral("probe country: ") + QString::fromUtf8(e.what());
    }
  } catch (const ApiException& e) {
    answer.map = Json{{"error", e.errorMap() ? e.errorMap()->fields : Json::object()}};
    answer.raw = e.errorMap() ? e.errorMap()->raw : nullptr;
  } catch (const std::exception& e) {
    qCDebug(lcBackend).noquote() << QStringLiteral("probe ") + host + QStringLiteral(": ") +
                                        QString::fromUtf8(e.what());
    // No mark and no error fields remain, so this counts as a failure without a message.
    answer.map = Json::object();
  }

  try {
    // The record is looked up again because the results may have changed while the ping was
    // running.
    auto* record = config->probeRecord(host);
    const bool current = record && record->probe == probe;
    if (current) {
      record->duration = clock().monotonicMs() - startMono;
      // Provisional: an answer without the mark is set to -1 further down.
      record->status = 1;
    }
    qCDebug(lcBackend).noquote() << host + QStringLiteral(" response ") +
                                        QString::fromStdString(answer.map.dump());
    if (!answer.hasMark()) {
      // The map is rebuilt around the probed host, and a "host" sent in the answer is dropped, so
      // failures are filed under the address that was asked.
      Json failed = Json{{"host", toStd(host)}};
      for (auto it = answer.map.begin(); it != answer.map.end(); ++it)
        if (it.key() != "host") failed[it.key()] = it.value();
      answer.map = std::move(failed);
      // A failure with error fields needs a message, since resolveDomains leaves those without one
      // out of its grouped failures.
      if (answer.hasError() &&
          (!answer.map["error"].contains("message") || answer.map["error"]["message"].is_null()))
        answer.map["error"]["message"] =
            toStd(service<LocaleModel>().translate(QStringLiteral("error_9500")));
      // A failure of an older probe never overwrites the success of a newer one.
      if (record && (current || record->status != 1)) record->status = -1;
      if (remoteLogEventOn("domain_error_single")) {
        const Json reason = answer.hasError() && answer.map["error"].contains("reason")
                                ? answer.map["error"]["reason"]
                                : Json();
        reportDomainFailure(
            Json{{"message", toStd(QStringLiteral("Single Domain Failed: ") + host)},
                 {"reason", reason}});
      }
    }
    // Called for failures as well, and before the coroutine returns, so a claim happens ahead of
    // the handle's completion.
    if (onAnswer) onAnswer(answer);
  } catch (const std::exception& e) {
    qCDebug(lcBackend).noquote() << QStringLiteral("probe ") + host + QStringLiteral(": ") +
                                        QString::fromUtf8(e.what());
    co_return std::nullopt;
  }
  co_return answer;
}

namespace {

// State shared by the probes of one probeHosts call. socketCount is the number of preferred socket
// hosts still running, and pending is the first other host that answered in the meantime.
struct ClaimRun {
  std::function<void()> onClaim;
  bool pinned = false;
  bool claimWhenResolved = true;
  bool claimed = false;
  int socketCount = 0;
  std::optional<QString> pending;

  // With claimWhenResolved false, the run gives way as soon as a host is resolved, whoever
  // resolved it.
  bool canClaim() const {
    return !claimed && (claimWhenResolved || !service<HostState>().domainsResolved);
  }
};

bool socketPreferred(const QString& host) {
  return service<HostState>().preferSocketHosts && apiModeForHost(host) == QLatin1String("zelt");
}

// claimed is set first, so nothing called from here can claim a second time in this run. onClaim
// comes last and finds host, flags and list already updated. A pinned run leaves the saved list
// alone.
void claimFirstHost(const std::shared_ptr<ClaimRun>& run, const QString& host) {
  if (run->claimed) return;
  run->claimed = true;
  auto& state = service<HostState>();
  chooseDomain(host);
  state.domainsResolved = true;
  updateTestHubFlag();
  if (!run->pinned) {
    auto& config = service<AppConfigService>();
    if (!config.savedHostList.contains(state.chosenHost)) {
      config.savedHostList.append(state.chosenHost);
      saveHostList();
    }
  }
  if (run->onClaim) run->onClaim();
}

// Runs one probe and settles its part in the claim. With socket hosts preferred, say https host H
// and socket host S: H answers first and becomes pending; if S answers, S claims, and if S fails,
// the count drops from 1 to 0 and H claims.
QCoro::Task<> runClaimingProbe(QString host, std::shared_ptr<ClaimRun> run, ProbeHandle handle,
                               std::optional<Milliseconds> timeout) {
  auto onAnswer = [run, host](const ProbeAnswer& answer) {
    if (!run->canClaim() || !answer.hasMark()) return;
    if (run->socketCount != 0 && !socketPreferred(host)) {
      if (!run->pending) run->pending = host;
      return;
    }
    claimFirstHost(run, host);
  };
  std::optional<ProbeAnswer> answer = co_await probeDomain(host, onAnswer, timeout);
  // Every socket host that finished without a claim lets a pending HTTPS host closer; the
  // count stops at zero (socket preference can start while the probes run).
  if (socketPreferred(host) && run->socketCount > 0) {
    --run->socketCount;
    if (run->socketCount == 0 && run->pending && run->canClaim())
      claimFirstHost(run, *run->pending);
  }
  // Completed last, so once all handles of a run are done its claim is final.
  handle->complete(std::move(answer));
}

}  // namespace

std::vector<ProbeHandle> probeHosts(std::function<void()> onClaim, bool pinned,
                                    std::optional<QStringList> hosts, bool claimWhenResolved,
                                    std::optional<Milliseconds> timeout) {
  // No list means the known hubs; an empty list starts nothing and returns no handles.
  const QStringList list = hosts.value_or(service<AppConfigService>().knownHubHosts());
  auto run = std::make_shared<ClaimRun>();
  run->onClaim = std::move(onClaim);
  run->pinned = pinned;
  run->claimWhenResolved = claimWhenResolved;
  // The full count must stand before the first probe starts, or an early https answer could claim
  // ahead of the socket hosts.
  run->socketCount = static_cast<int>(std::count_if(list.begin(), list.end(), socketPreferred));
  std::vector<ProbeHandle> probes;
  for (const QString& host : list) {
    auto handle = std::make_shared<PendingProbe>();
    probes.push_back(handle);
    // Not awaited: a QCoro task starts at once and goes on by itself, and the handle tells when it
    // is done.
    runClaimingProbe(host, run, handle, timeout);
  }
  return probes;
}

namespace {
// This claims directly, without a ClaimRun: the saved list is not extended and no claim callback
// runs.
QCoro::Task<> runStoredProbe(QString host, ProbeHandle handle) {
  auto onAnswer = [host](const ProbeAnswer& answer) {
    if (!answer.hasMark()) return;
    chooseDomain(host);
    service<HostState>().domainsResolved = true;
    updateTestHubFlag();
  };
  std::optional<ProbeAnswer> answer = co_await probeDomain(host, onAnswer, Milliseconds(10000));
  handle->complete(std::move(answer));
}
}  // namespace

// Returns null when no host is stored, so callers must test the handle before waiting on it.
ProbeHandle probeStoredHost() {
  const std::optional<QString> host = storedHost();
  if (!host) return nullptr;
  auto handle = std::make_shared<PendingProbe>();
  runStoredProbe(*host, handle);
  return handle;
}

// Considers only hosts whose latest record is a success. Of 120 ms and 80 ms the second wins; on a
// tie the earlier entry stays. Without a protocol every protocol counts.
std::optional<QString> fastestDomain(const std::optional<QString>& protocol, bool knownOnly) {
  std::optional<QString> best;
  qint64 bestDuration = 0;
  auto& config = service<AppConfigService>();
  const QStringList& known = config.knownHubHosts();
  try {
    for (const auto& [host, record] : config.probeResults) {
      if (record.status != 1) continue;
      if (protocol && record.protocol != *protocol) continue;
      if (knownOnly && !known.contains(host)) continue;
      if (!best || record.duration < bestDuration) {
        best = host;
        bestDuration = record.duration;
      }
    }
  } catch (...) {
  }
  return best;
}

std::optional<QString> fastestZeltDomain() { return fastestDomain(QStringLiteral("zelt")); }

// Negative puts a first: answered hosts, then unprobed or running ones, then failed ones. For
// statuses 1 and -1 the result is -2. Equal statuses compare by duration, except 0, which has none
// yet.
int compareProbeResults(const QString& a, const QString& b) {
  auto& config = service<AppConfigService>();
  const auto* ra = config.probeRecord(a);
  const auto* rb = config.probeRecord(b);
  const int sa = ra ? ra->status : 0;
  const int sb = rb ? rb->status : 0;
  if (sa != sb) return sb - sa;
  if (sa == 0) return 0;
  const qint64 da = ra ? ra->duration : 0;
  const qint64 db = rb ? rb->duration : 0;
  return da < db ? -1 : (da > db ? 1 : 0);
}

QStringList& sortHostsByProbe(QStringList& hosts) {
  // The stable sort keeps the former order of hosts that compare equal, such as those not probed
  // yet.
  std::stable_sort(hosts.begin(), hosts.end(), [](const QString& a, const QString& b) {
    return compareProbeResults(a, b) < 0;
  });
  return hosts;
}

void reportDomainFailure(const Json& record) {
  if (auto sink = ServiceLocator::instance().find<DomainFailureSink>()) sink->report(record);
}

void saveHostList() {
  auto& config = service<AppConfigService>();
  // The list in memory is reordered too, not just the stored copy.
  sortHostsByProbe(config.savedHostList);
  // The secure store keeps the lists under their preferences' keys.
  secureStoreWrite(pref::kHostList.key,
                   QString::fromStdString(textList(config.savedHostList).dump()));
}

void saveNeedleList() {
  secureStoreWrite(
      pref::kNeedleList.key,
      QString::fromStdString(textList(service<AppConfigService>().savedNeedleList).dump()));
}

namespace {
// An empty array counts as no list, so loading it cannot replace the list in use.
std::optional<QStringList> listFrom(const std::optional<Json>& value) {
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  QStringList list;
  for (const Json& item : *value) list << toQString(item);
  return list;
}

// The preferences are asked only when the secure store has no value. A stored value that is empty
// or not an array ends the search without them.
QCoro::Task<std::optional<QStringList>> readHostList(Pref<QStringList> declared) {
  std::optional<Json> stored = co_await secureStoreReadJson(declared.key);
  if (!stored) {
    auto prefs = ServiceLocator::instance().find<PreferenceStore>();
    std::optional<QStringList> fromPrefs;
    try {
      if (prefs) fromPrefs = prefs->find(declared);
    } catch (const std::exception&) {
      fromPrefs.reset();
    }
    if (fromPrefs && !fromPrefs->isEmpty()) co_return fromPrefs;
    co_return std::nullopt;
  }
  co_return listFrom(stored);
}
}  // namespace

QCoro::Task<> loadHostLists() {
  // Both reads are started before the first wait. A list that is not found leaves the configured
  // one as it is.
  auto hosts = readHostList(pref::kHostList);
  auto needles = readHostList(pref::kNeedleList);
  std::optional<QStringList> hostList = co_await std::move(hosts);
  std::optional<QStringList> needleList = co_await std::move(needles);
  auto& config = service<AppConfigService>();
  if (hostList) config.savedHostList = *hostList;
  if (needleList) config.savedNeedleList = *needleList;
}

}  // namespace app

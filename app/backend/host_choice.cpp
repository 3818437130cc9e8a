/*
 * Finds a backend host that answers and keeps the host lists in step with what the backend
 * reports. A resolution runs five passes of candidates in turn; each one starts probes, waits for
 * them and then looks at HostState::domainsResolved, which a claiming probe sets. When a pass ends
 * with a host in use, the failed answers go out in the hub report, and the lists in its answer
 * replace the known ones. The throttled check and the retry timer both end up in the same
 * resolution. Host, flags and lists live in shared services, so they can change across a co_await.
 */
#include "host_choice.h"

#include "backend_logging.h"
#include "backend_settings.h"

#include "api_client.h"
#include "api_errors.h"
#include "backend_steps.h"
#include "needle_pages.h"
#include "remote_config.h"

#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/models/device_models.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/user_state.h"

#include <QFile>
#include <QSysInfo>

namespace app {

namespace {

// Unlike cleanList this keeps empty texts and repeats; a value that is not an array gives an empty
// list.
QStringList textsOf(const Json& list) {
  QStringList out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out << toQString(item);
  return out;
}

// Texts of a list, none as the empty text, empty texts and repeats dropped.
QStringList cleanList(const Json& list) {
  QStringList out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    const QString text = item.is_null() ? QString() : toQString(item);
    if (!text.isEmpty() && !out.contains(text)) out << text;
  }
  return out;
}

// Answers without a host are skipped, so the result can be shorter than the input and its indexes
// need not match.
QStringList hostsOf(const std::vector<ProbeAnswer>& answers) {
  QStringList hosts;
  for (const ProbeAnswer& a : answers)
    if (auto h = a.host()) hosts << *h;
  return hosts;
}

Json jsonList(const QStringList& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(toStd(s));
  return out;
}

// "hub_invalid", "msg", "error_type" and "error_code" of the failed answers, in order.
Json invalidHosts(const std::vector<ProbeAnswer>& failed) {
  // The four arrays stay parallel: each answer adds one entry to each, null where it has no value.
  // If the second of two failures has no error code, "error_code" ends in null and index 1 still
  // means the same answer everywhere.
  Json hubs = Json::array(), msgs = Json::array(), types = Json::array(), codes = Json::array();
  for (const ProbeAnswer& a : failed) {
    hubs.push_back(a.host() ? Json(toStd(*a.host())) : Json());
    const ErrorMap e = a.error();
    msgs.push_back(e.raw ? Json(toStd(failureText(e.raw))) : Json());
    types.push_back(e.raw ? Json(toStd(failureTypeName(e.raw))) : Json());
    codes.push_back(e.has("error_code") ? Json(toStd(toQString(e.fields["error_code"]))) : Json());
  }
  return Json{{"hub_invalid", hubs}, {"msg", msgs}, {"error_type", types}, {"error_code", codes}};
}

// onResolved of one run, started at the first claim with its failures ignored.
struct CallbackRun {
  // Waiters hold this event through the shared run; it is set once the callback has ended, whether
  // it succeeded, threw or was empty.
  std::unique_ptr<AsyncEvent> done = std::make_unique<AsyncEvent>();
};

// Callback and run are taken by value so that the coroutine keeps both alive while it is
// suspended. Setting the event after the catch is what keeps resolveDomains from waiting forever
// on a callback that threw.
QCoro::Task<> runResolved(ResolvedCallback callback, std::shared_ptr<CallbackRun> run) {
  try {
    if (callback) co_await callback();
  } catch (...) {
    // A failing callback does not fail the resolution.
  }
  run->done->set();
}

// Probes the reported hubs, minus those that already failed, to move away from a chosen host the
// report did not name. With hubs A and B and a failed A, only B is probed; if B claims, the known
// list becomes A and B again, without the host hubReportStep had appended.
QCoro::Task<> probeNewHubs(QStringList hubs, QStringList failedHosts, bool pinned) {
  QStringList fresh;
  for (const QString& h : hubs)
    if (!failedHosts.contains(h)) fresh << h;
  if (fresh.isEmpty()) co_return;
  // The last argument lets a host claim although domainsResolved is already true; otherwise the
  // current host could not be replaced here.
  auto probes = probeHosts([] {}, pinned, fresh, true);
  co_await waitForProbes(probes);
  auto& config = service<AppConfigService>();
  // This is checked after the wait because a claim changes chosenHost. If no reported hub took
  // over, the list with the appended host stays in place.
  if (hubs.contains(service<HostState>().chosenHost)) {
    config.knownHubHosts() = hubs;
    config.savedHostList = hubs;
    saveHostList();
  }
}

// Sends the failed answers and applies the lists of the reply. It expects a resolved host, since
// that host may be added to the known hubs below.
QCoro::Task<> hubReportStep(std::vector<ProbeAnswer> failed, bool pinned) {
  Json fields = invalidHosts(failed);
  const UserRecord* user = userState().currentUser();
  if (shellSteps()->hasRootContext() && user && !user->token.isEmpty())
    fields["token"] = toStd(user->token);
  Json answer;
  try {
    answer = co_await reportHubs(std::move(fields));
  } catch (...) {
    // A failing report leaves the lists as they were.
    co_return;
  }
  auto& config = service<AppConfigService>();
  auto& state = service<HostState>();
  const QStringList hubs = cleanList(answer.value("hub", Json()));
  const QStringList needles = cleanList(answer.value("needle", Json()));
  // An empty or absent list leaves the current needle pages untouched instead of wiping them.
  if (!needles.isEmpty()) {
    config.needleUrls() = needles;
    config.savedNeedleList = needles;
    saveNeedleList();
  }
  if (hubs.isEmpty()) co_return;
  state.hubConfirmed = true;
  config.knownHubHosts() = hubs;
  // The flag has to be computed again after the list was replaced, because it says whether the
  // chosen host is in that list.
  updateTestHubFlag();
  // The chosen host is not among the reported hubs, so the fastest host with a successful probe
  // takes its place. If socket hosts are preferred and that one is not "zelt", the fastest "zelt"
  // host wins over it. chooseDomain leaves isKnownHub alone, hence the flag update after each
  // choice.
  if (!state.isKnownHub && !pinned) {
    const std::optional<QString> fastest = fastestDomain();
    if (fastest && !fastest->isEmpty()) {
      chooseDomain(*fastest);
      updateTestHubFlag();
      if (state.preferSocketHosts && apiModeForHost() != QLatin1String("zelt")) {
        const std::optional<QString> socket = fastestZeltDomain();
        if (socket && !socket->isEmpty()) {
          chooseDomain(*socket);
          updateTestHubFlag();
        }
      }
    }
  }
  // isKnownHub is read again since the block above may have changed it. A pinned host keeps its
  // place even when the reported list lacks it.
  if (state.isKnownHub || pinned) {
    config.savedHostList = config.knownHubHosts();
    saveHostList();
  } else {
    // The chosen host did answer, so it is kept as a known hub for now: reported A and B with
    // chosen C gives A, B, C.
    state.isKnownHub = true;
    config.knownHubHosts().append(state.chosenHost);
    config.savedHostList = config.knownHubHosts();
    saveHostList();
    // Not awaited, so the resolution can finish while the reported hubs are still being probed.
    runGuarded(probeNewHubs(hubs, hostsOf(failed), pinned));
  }
}

}  // namespace

// Without the shell's host refresh: a host resolution without reload.
QCoro::Task<> ShellSteps::silentHostRefresh() {
  // With the flag left set, the first pass could end as "kept" without any new answer.
  service<HostState>().domainsResolved = false;
  ResolvedCallback none;
  co_await resolveDomains(none);
}

QStringList builtInHubList() {
  static const QStringList hubs = {QStringLiteral("https://hub1.plenvik.invalid"),
                                   QStringLiteral("https://hub2.plenvik.invalid"),
                                   QStringLiteral("https://hub3.plenvik.invalid"),
                                   QStringLiteral("https://hub4.plenvik.invalid"),
                                   QStringLiteral("https://hub5.plenvik.invalid"),
                                   QStringLiteral("https://hub6.plenvik.invalid"),
                                   QStringLiteral("https://hub7.plenvik.invalid:8443"),
                                   QStringLiteral("https://hub8.plenvik.invalid:8443"),
                                   QStringLiteral("https://hub9.plenvik.invalid:8443"),
                                   QStringLiteral("tcp://hub10.plenvik.invalid:637")};
  return hubs;
}

QStringList builtInNeedleList() {
  static const QStringList needles = {QStringLiteral("https://needle1.plenvik.invalid/notes.html"),
                                      QStringLiteral("https://needle2.plenvik.invalid/notes.html"),
                                      QStringLiteral("https://needle3.plenvik.invalid/notes.html"),
                                      QStringLiteral("https://needle4.plenvik.invalid/notes.html"),
                                      QStringLiteral("https://needle5.plenvik.invalid/notes.html")};
  return needles;
}

QStringList builtInHubHosts() { return read(settings::kHubHosts); }

// A channel without an entry gives an empty list, and resolveDomains then treats that pass like
// the known-hubs pass.
QStringList channelHubHosts(const QString& channel) {
  const Json table = read(settings::kChannelHubHosts);
  auto it = table.find(toStd(channel));
  return it == table.end() ? QStringList() : textsOf(*it);
}

QStringList builtInNeedlePages() { return read(settings::kNeedlePages); }

QString deviceModel() {
  // The product name comes from the DMI entry in Linux sysfs; if it cannot be read or is blank,
  // the CPU architecture stands in, for example "x86_64".
  QFile product(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"));
  QString identifier;
  if (product.open(QIODevice::ReadOnly))
    identifier = QString::fromUtf8(product.readAll()).trimmed();
  if (identifier.isEmpty()) identifier = QSysInfo::currentCpuArchitecture();
  return deviceModelName(identifier);
}

void reportDomainGroupFailure(const QStringList& hosts, const QString& label) {
  if (!remoteLogEventOn("domain_error_group")) return;
  reportDomainFailure(Json{{"message", toStd(QStringLiteral("Group domains failed: ") + label)},
                           {"invalid_hosts", jsonList(hosts)}});
}

// Returns the data only when it is an object whose "status" is "ok". A request error is thrown as
// ApiException, any other answer as AppError with the answer's "reason" or a fixed text.
QCoro::Task<Json> reportHubs(Json fields) {
  const QString path =
      pickApiPath(QStringLiteral("/api/v3/hub/report"), QStringLiteral("/api/v2/domain/report"));
  fields["device_model"] = toStd(deviceModel());
  fields["device_os_version"] = toStd(service<AppConfigService>().osVersion());
  const Json failedAds = contentSteps()->failedAdUnits();
  if (failedAds.is_object() && !failedAds.empty()) fields["failed_admob_ids"] = failedAds;
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = std::move(fields);
  const ApiResult result = co_await backendApi()->request(path, std::move(options));
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (data.is_object() && data.value("status", Json()) == "ok") co_return data;
  throw AppError(data.is_object() ? toQString(data.value("reason", Json()))
                                  : QStringLiteral("invalid hub report answer"));
}

QCoro::Task<HostOutcome> resolveDomains(ResolvedCallback onResolved, FailuresCallback onFailures,
                                        bool pinned, std::optional<Milliseconds> throttle) {
  // The shared pointers keep both services alive for as long as this coroutine is suspended.
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  const std::shared_ptr<HostState> state = heldService<HostState>();
  const QDateTime now = clock().now();
  // With a throttle of 120000 ms and a last run at 10:00:00, a call at 10:01:30 is refused and one
  // at 10:02:00 goes ahead. A refused call does not move the time.
  if (throttle && config->lastResolution().addMSecs(throttle->count()) > now)
    co_return HostOutcome::throttled;
  // Stamped before the passes start, so a throttled call that arrives during a long resolution is
  // held back too.
  config->lastResolution() = now;

  std::vector<ProbeAnswer> failed;
  // Shared with the probes' claim callback, which may outlive a pass.
  auto claimedRun = std::make_shared<std::shared_ptr<CallbackRun>>();
  bool needlesTried = false;
  // Each pass has its own claim state, so several claims can happen in one resolution; the shared
  // slot makes onResolved start for the first one only.
  auto onClaimed = [claimedRun, onResolved] {
    if (*claimedRun) return;
    *claimedRun = std::make_shared<CallbackRun>();
    runGuarded(runResolved(onResolved, *claimedRun));
  };

  const QString channel = config->channel();
  const QStringList channelList = channelHubHosts(channel);
  const QStringList hubList = builtInHubHosts();
  struct Pass {
    QStringList group;
    QString label;
  };
  // The empty first group stands for the known hubs. Needle pages are copied here, before any
  // report can replace them.
  const std::vector<Pass> passes = {
      {QStringList(), QStringLiteral("hub domains")},
      {config->needleUrls(), QStringLiteral("hub needles")},
      {channelList, QStringLiteral("channel default app hub domains")},
      {hubList, QStringLiteral("default app hub domains")},
      {builtInNeedlePages(), QStringLiteral("default app needles")}};

  for (size_t i = 0; i < passes.size(); ++i) {
    const QStringList& group = passes[i].group;
    const QString& label = passes[i].label;
    // The first four passes allow 30 seconds; the last passes no value, which probeDomain turns
    // into 60 seconds.
    const std::optional<Milliseconds> timeout =
        i + 1 == passes.size() ? std::nullopt : std::optional(Milliseconds(30000));
    const QStringList failedHosts = hostsOf(failed);
    std::vector<ProbeHandle> probes;

    // The kind of a group is told by its content: a list equal to one of the two hub lists is
    // probed directly, another non-empty one is read as needle pages.
    if (!group.isEmpty() && (group == channelList || group == hubList)) {
      QStringList hosts;
      for (const QString& h : group)
        if (!failedHosts.contains(h)) hosts << h;
      if (hosts.isEmpty()) {
        reportDomainGroupFailure(group, label);
        continue;
      }
      // The hosts must be known before the probes start, because a claim at once checks the chosen
      // host against this list.
      QStringList& known = config->knownHubHosts();
      for (const QString& h : hosts)
        if (!known.contains(h)) known << h;
      probes = probeHosts(onClaimed, pinned, hosts, false, timeout);
    } else if (!group.isEmpty()) {
      QStringList urls;
      // Pages already read are not read twice: with needle URLs P and Q and built-in pages Q and
      // R, the last pass reads only R.
      for (const QString& u : group)
        if (!needlesTried || !config->needleUrls().contains(u)) urls << u;
      if (urls.isEmpty()) {
        reportDomainGroupFailure(group, label);
        continue;
      }
      probes = co_await probeNeedles(urls, onClaimed, pinned, failedHosts, timeout);
      needlesTried = true;
      if (probes.empty()) {
        reportDomainGroupFailure(group, label);
        continue;
      }
    } else {
      // The first pass gets here with no failures. A later empty group repeats the known hubs only
      // while no failure has been collected.
      if (!failed.empty()) continue;
      probes = probeHosts(onClaimed, pinned, std::nullopt, true, timeout);
    }

    try {
      const std::vector<std::optional<ProbeAnswer>> answers = co_await waitForProbes(probes);
      for (const auto& a : answers)
        if (a && !a->hasMark() && a->host()) failed.push_back(*a);
      // A chosen host that just failed is no longer resolved, so the next pass runs instead of the
      // report.
      if (hostsOf(failed).contains(state->chosenHost)) state->domainsResolved = false;
      if (state->domainsResolved) co_await hubReportStep(failed, pinned);
    } catch (...) {
      // The pass ends here; its test below still applies.
    }
    // The result waits for onResolved to end. "claimed" means a probe of this run took a host,
    // "kept" that the earlier one still stands.
    if (state->domainsResolved) {
      const std::shared_ptr<CallbackRun> callbackRun = *claimedRun;
      if (callbackRun) co_await callbackRun->done->wait();
      co_return callbackRun ? HostOutcome::claimed : HostOutcome::kept;
    }
    if (!group.isEmpty() || !probes.empty()) reportDomainGroupFailure(group, label);
  }

  ProbeHandle storedProbe;
  if (!state->domainsResolved) {
    // A host is chosen here without an answer; domainsResolved stays false.
    if (state->chosenHost.isEmpty() && !config->knownHubHosts().isEmpty())
      chooseDomain(config->knownHubHosts().first());
    storedProbe = probeStoredHost();
    reportDomainFailure(
        Json{{"message", "All Domains failed"}, {"invalid_hosts", invalidHosts(failed)}});
    qCDebug(lcBackend).noquote() << QStringLiteral("No valid host, all heartbeat failed");
  }

  if (onFailures && (!state->domainsResolved || !state->isKnownHub)) {
    // QHash has no fixed order, so the codes are kept here in the order they first appeared.
    std::vector<QString> order;
    QHash<QString, std::vector<const ProbeAnswer*>> groups;
    for (const ProbeAnswer& a : failed) {
      const ErrorMap e = a.error();
      if (!e.has("message")) continue;
      const QString code = e.text("error_code").value_or(QStringLiteral("9500"));
      if (!groups.contains(code)) order.push_back(code);
      groups[code].push_back(&a);
    }
    std::vector<ProbeAnswer> grouped;
    for (const QString& code : order) {
      const auto& members = groups[code];
      ProbeAnswer first = *members.front();
      // The group size is appended unless the group holds all failures. Of five failures, three
      // sharing the message "Timeout" become "Timeout3"; if all five share a code, the text stays
      // as it is. The edit is made on a copy.
      if (members.size() != failed.size()) {
        Json& error = first.map["error"];
        error["message"] = toStd(toQString(error["message"]) + QString::number(members.size()));
      }
      grouped.push_back(std::move(first));
    }
    if (!grouped.empty()) onFailures(std::move(grouped));
  }

  // The stored host may still answer, so the outcome is decided after this wait. That probe does
  // not start onResolved, which can make the result "kept".
  if (storedProbe) co_await storedProbe->wait();
  const std::shared_ptr<CallbackRun> callbackRun = *claimedRun;
  if (callbackRun) co_await callbackRun->done->wait();
  if (state->domainsResolved) co_return callbackRun ? HostOutcome::claimed : HostOutcome::kept;
  co_return HostOutcome::failed;
}

void scheduleDomainCheck() {
  const std::optional<QString> stored = storedHost();
  const bool pinned = stored && *stored == service<HostState>().chosenHost;
  bool ok = false;
  int period = service<RemoteConfig>()
                   .value(QStringLiteral("domain_check_period"), QStringLiteral("2"))
                   .toInt(&ok);
  // toInt gives 0 on failure, and a zero period would switch the throttle off.
  if (!ok) period = 2;
  // Probes claim whichever host answers first; this callback then puts the stored host back. It
  // captures by value because it runs after this function has returned.
  ResolvedCallback keepPinned = [pinned, stored]() -> QCoro::Task<> {
    if (pinned && stored) {
      chooseDomain(*stored);
      updateTestHubFlag();
    }
    co_return;
  };
  runGuarded(resolveDomains(keepPinned, {}, pinned, Milliseconds(qint64(period) * 60000)));
}

void startHostRetryTimer(QObject* owner) {
  if (!owner) return;
  static const QString kName = QStringLiteral("hostRetryTimer");
  // stop() is needed besides deleteLater(), which acts only once the event loop runs again. Old
  // timers go even when a host is already resolved and no new one starts.
  for (ClockTimer* t : owner->findChildren<ClockTimer*>(kName, Qt::FindDirectChildrenOnly)) {
    t->stop();
    t->deleteLater();
  }
  if (service<HostState>().domainsResolved) return;
  ClockTimer* timer = repeating(Milliseconds(60000), owner, [] {});
  timer->setObjectName(kName);
  // The timer is also the context object, so the connection ends with it. Once a host is resolved,
  // the next tick removes the timer.
  QObject::connect(timer, &ClockTimer::timeout, timer, [timer] {
    if (service<HostState>().domainsResolved) {
      timer->stop();
      timer->deleteLater();
      return;
    }
    // The steps are held while the refresh runs.
    runGuarded([steps = shellSteps()]() -> QCoro::Task<> { co_await steps->silentHostRefresh(); });
  });
}

}  // namespace app

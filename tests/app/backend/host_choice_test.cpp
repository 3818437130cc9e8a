// Host state, probes and the host choice with its failover groups, hub report and needle pages,
// against the development backend; the check and retry schedules in virtual time.

#include "backend_world.h"

#include "app/backend/backend_steps.h"
#include "app/backend/host_choice.h"
#include "app/backend/needle_pages.h"
#include "app/backend/remote_config.h"
#include "app/core/service_locator.h"

namespace backendtest {
namespace {

using app::AppConfigService;
using app::HostOutcome;
using app::HostState;

// Drives the host choice against a development backend in this process, whose hosts can be taken
// down, delayed or made to fail. resolveDomains tries groups of hosts in turn, probes each group
// and claims a host that answers; the claim sets HostState and saves the lists, and a hub report
// may then replace them. Tests read the outcome from HostState, AppConfigService, the backend's
// request log and the recorded domain failures. Saving and background probes go on after the call
// returns, so those results are polled with waitFor. Hosts are prepared after startStack, which
// supplies the hub list.
class HostChoice : public BackendWorld {
 protected:
  // The base SetUp goes first: it allows registrations to be replaced, and the recording sink is
  // registered on top of that.
  void SetUp() override {
    BackendWorld::SetUp();
    // Writes straight into the fixture's vector through a reference, so the vector must outlive
    // every use of the sink.
    class Recorder final : public app::DomainFailureSink {
     public:
      explicit Recorder(std::vector<Json>& records) : records_(records) {}
      void report(const Json& record) override { records_.push_back(record); }

     private:
      std::vector<Json>& records_;
    };
    app::ServiceLocator::instance().registerSingleton<app::DomainFailureSink>(
        std::make_shared<Recorder>(domainFailures));
  }
  // Gives the labels of the failed groups in the order they were reported; the prefix being cut
  // off is 22 characters long. Records with other messages, such as the final summary, are
  // skipped.
  QStringList groupFailures() const {
    QStringList labels;
    for (const Json& r : domainFailures) {
      const QString m = q(r["message"]);
      if (m.startsWith("Group domains failed: ")) labels << m.mid(22);
    }
    return labels;
  }
  QString tcp(int i) const { return q(stack->info()["hosts"][i]["tcp"]); }
  QString https(int i) const { return q(stack->info()["hosts"][i]["https"]); }
  QString named(const char* name, const char* kind = "https") const {
    // The local copy keeps the host list alive for the loop. An unknown name gives an empty
    // string.
    const Json info = stack->info();
    for (const Json& h : info["hosts"])
      if (h["name"] == name) return q(h[kind]);
    return {};
  }
  std::optional<QString> secureValue(const QString& key) {
    return await(app::secureStoreRead(key));
  }

  // Domain failure records in the order they arrived.
  std::vector<Json> domainFailures;
};

// The whole path of a first start: with no saved hosts the early passes are empty, the default
// hubs fail, and a needle page leads to a host that works.
TEST_F(HostChoice, AFreshInstallWhoseHubsAreDownAdoptsHostsFromANeedlePage) {
  startStack();
  for (const QString& h : hubs()) host(h)->setDown(true);
  int resolvedRuns = 0;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine, so this
  // named variable has to live until the awaited calls end. It is used again for the restart
  // below.
  app::ResolvedCallback onResolved = [&]() -> QCoro::Task<> {
    ++resolvedRuns;
    co_return;
  };
  const HostOutcome outcome = await(app::resolveDomains(onResolved));
  EXPECT_EQ(outcome, HostOutcome::claimed);
  EXPECT_EQ(resolvedRuns, 1);
  auto& state = app::service<HostState>();
  auto& config = app::service<AppConfigService>();
  EXPECT_TRUE(state.domainsResolved);
  const QStringList needleHosts = {named("needle1"), named("needle2")};
  EXPECT_TRUE(needleHosts.contains(state.chosenHost)) << state.chosenHost.toStdString();
  EXPECT_EQ(groupFailures(), (QStringList{"default app hub domains"}))
      << "passes 1 to 3 had nothing to try";

  // The hub report went to the host in use, naming the failures, and its lists were adopted.
  Json report;
  // Runs through the whole log without stopping, so the last report wins.
  for (const Json& r : requests())
    if (r["path"] == "/api/v3/hub/report") report = r;
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["sign"], "ok");
  // The three lists match by position: hub_invalid[0] failed with error_code[0] and error_type[0].
  EXPECT_EQ(report["params"]["hub_invalid"],
            (Json{hub(0).toStdString(), hub(1).toStdString(), hub(2).toStdString()}));
  EXPECT_EQ(report["params"]["error_code"], (Json{"7400", "7400", "7400"}));
  EXPECT_EQ(report["params"]["error_type"][0], "ClientException");
  EXPECT_TRUE(report["params"].contains("device_model"));
  EXPECT_TRUE(state.isKnownHub);
  EXPECT_EQ(config.knownHubHosts(), hubs() + QStringList{state.chosenHost})
      << "the reported hubs, then the host in use";
  const QStringList pages =
      platform::Settings::instance().list(QStringLiteral("backend.needle_pages"));
  EXPECT_EQ(config.needleUrls(), pages);
  // The lists are written after resolveDomains has returned, so the test waits until the value
  // exists.
  ASSERT_TRUE(testsupport::waitFor([&] { return secureValue("hostList").has_value(); }));
  const Json savedHosts = app::parseJson(secureValue("hostList")->toUtf8());
  EXPECT_EQ(savedHosts[0], state.chosenHost.toStdString())
      << "sorted by probe: the answered host first";
  // Three reported hubs and the needle host in use make four.
  EXPECT_EQ(savedHosts.size(), 4u);
  EXPECT_EQ(app::parseJson(secureValue("needleList")->toUtf8()).size(), 2u);

  // A restart reads the lists back; with the hubs up again the first pass claims one of them.
  const QString chosen = state.chosenHost;
  for (const QString& h : hubs()) host(h)->setDown(false);
  // Clears only the lists and state held in memory. The secure store keeps its values, so
  // loadHostLists has to rebuild everything from there, as after a restart.
  config.reset();
  state.reset();
  awaitDone(app::loadHostLists());
  EXPECT_EQ(config.savedHostList.size(), 4);
  EXPECT_EQ(config.savedNeedleList, pages);
  EXPECT_EQ(config.knownHubHosts(), config.savedHostList);
  // Marks the place in the log, since the first half of the test did fetch needle pages.
  const qint64 before = lastSeq();
  EXPECT_EQ(await(app::resolveDomains(onResolved)), HostOutcome::claimed);
  EXPECT_TRUE(config.savedHostList.contains(state.chosenHost));
  bool pagesFetched = false;
  for (const Json& r : requests(before))
    pagesFetched = pagesFetched || q(r["path"]).startsWith("/needle/");
  EXPECT_FALSE(pagesFetched) << "the saved hubs answered in the first pass";
  Q_UNUSED(chosen);
}

TEST_F(HostChoice, AHubReportReplacesTheListsAndTheNewHubsAreProbedInTheBackground) {
  startStack();
  auto& config = app::service<AppConfigService>();
  auto& state = app::service<HostState>();
  // One saved host makes the first pass predictable: only hub(0) can be claimed, and it then
  // delivers the report.
  config.savedHostList = {hub(0)};
  // The empty entry and the repeated hub are there to be dropped: [1, 2, "", 1] is adopted as hubs
  // 1 and 2, followed by the host in use.
  stack->state().reportHubs =
      Json{hub(1).toStdString(), hub(2).toStdString(), "", hub(1).toStdString()};
  stack->state().reportNeedles = Json{"https://pages.example/n.html"};
  // The gap of 100 ms settles the race between the new hubs in favour of hub(1).
  host(hub(1))->setDelayMs(50);
  host(hub(2))->setDelayMs(150);
  EXPECT_FALSE(state.hubConfirmed);
  EXPECT_EQ(await(app::resolveDomains({})), HostOutcome::claimed);
  EXPECT_TRUE(state.hubConfirmed) << "the hub answered with hosts";
  EXPECT_EQ(config.needleUrls(), (QStringList{"https://pages.example/n.html"}));
  EXPECT_EQ(config.knownHubHosts(), (QStringList{hub(1), hub(2), hub(0)}))
      << "the chosen host joins the new list";
  ASSERT_TRUE(testsupport::waitFor([&] { return state.chosenHost == hub(1); }))
      << "the first new hub to answer becomes the chosen host";
  // Once the choice has moved to a reported hub, hub(0) is no longer needed and leaves the list:
  // [1, 2, 0] becomes [1, 2].
  ASSERT_TRUE(testsupport::waitFor([&] {
    return config.knownHubHosts() == QStringList{hub(1), hub(2)};
  }));
  EXPECT_EQ(config.savedHostList, (QStringList{hub(1), hub(2)}));
  // The stored copy can lag behind the list in memory, so it is polled separately.
  ASSERT_TRUE(testsupport::waitFor([&] {
    auto v = secureValue("hostList");
    return v && app::parseJson(v->toUtf8()) == Json{hub(1).toStdString(), hub(2).toStdString()};
  }));
  EXPECT_EQ(secureValue("needleList"), R"(["https://pages.example/n.html"])");
}

// The default hubs are down while the needle hosts stay up, so landing on seo1 shows that the
// channel's own hubs had their turn.
TEST_F(HostChoice, TheChannelsOwnHubsAreTried) {
  startStack();
  app::service<AppConfigService>().setChannel(QStringLiteral("seo"));
  for (const QString& h : hubs()) host(h)->setDown(true);
  EXPECT_EQ(await(app::resolveDomains({})), HostOutcome::claimed);
  EXPECT_EQ(app::service<HostState>().chosenHost, named("seo1"));
}

TEST_F(HostChoice, WhenEveryGroupFailsTheFailuresArriveGroupedByCode) {
  startStack();
  for (const char* name : {"hub1", "hub2", "needle1", "needle2"})
    host(QString::fromLatin1(name))->setDown(true);
  // The delay is real time, while the await below moves virtual time by 5000 ms whenever nothing
  // happens. The call's time limit therefore runs out long before this hub answers, which gives
  // one 9408 beside the four refused connections.
  host(QStringLiteral("hub3"))->setDelayMs(3000);
  std::vector<app::ProbeAnswer> failures;
  app::FailuresCallback onFailures = [&](std::vector<app::ProbeAnswer> list) {
    failures = std::move(list);
  };
  const HostOutcome outcome = await(app::resolveDomains({}, onFailures), app::Milliseconds(5000));
  EXPECT_EQ(outcome, HostOutcome::failed);
  auto& state = app::service<HostState>();
  EXPECT_FALSE(state.domainsResolved);
  // A failed run still leaves a host to call, but domainsResolved stays false, so it does not
  // count as a resolution.
  EXPECT_EQ(state.chosenHost, hub(0)) << "the first known hub, since none was chosen";
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error().fields["error_code"], "7400");
  // Failures with the same code become one entry with the count at the end of its message: hub1,
  // hub2, needle1 and needle2 give 4, the slow hub3 gives 1.
  EXPECT_TRUE(q(failures[0].error().fields["message"])
                  .endsWith(app::service<app::LocaleModel>().translate("error_7400") + "4"));
  EXPECT_EQ(failures[1].error().fields["error_code"], "9408");
  EXPECT_TRUE(q(failures[1].error().fields["message"]).endsWith("1"));
  EXPECT_EQ(groupFailures(), (QStringList{"default app hub domains", "default app needles"}));
  ASSERT_FALSE(domainFailures.empty());
  EXPECT_EQ(domainFailures.back()["message"], "All Domains failed");
  // The closing record names all failed hosts ungrouped: 4 + 1 = 5.
  EXPECT_EQ(domainFailures.back()["invalid_hosts"]["hub_invalid"].size(), 5u);
}

TEST_F(HostChoice, ThrottledChecksAndThePinnedHost) {
  startStack();
  auto& state = app::service<HostState>();
  // Asks for a check only if the last one is at least two minutes old. Even a state that has never
  // resolved anything is throttled on this first question.
  EXPECT_EQ(await(app::resolveDomains({}, {}, false, app::Milliseconds(120000))),
            HostOutcome::throttled)
      << "the first read of the last resolution is now";
  app::service<AppConfigService>().savedHostList = {hub(0), hub(1)};
  // Without an interval the check runs at once, and its success starts the two minutes again, so
  // the next call is throttled.
  EXPECT_EQ(await(app::resolveDomains({})), HostOutcome::claimed);
  EXPECT_EQ(await(app::resolveDomains({}, {}, false, app::Milliseconds(120000))),
            HostOutcome::throttled);
  // One millisecond beyond the interval, so the scheduled check below is due.
  clock->advance(app::Milliseconds(120001));

  // A foreground check with a pinned host: the fastest hub is claimed again, then the
  // stored host is chosen again, and the claim writes no list.
  platformPrefs->values["host"] = hub(1).toStdString();
  app::chooseDomain(hub(1));
  // Makes hub(1) the slower one, so that the claim falls on hub(0) and the pinned host has to be
  // brought back.
  host(hub(1))->setDelayMs(100);
  const qint64 before = lastSeq();
  app::scheduleDomainCheck();
  // hub(1) is already chosen before the check starts, so waiting for the host alone would pass at
  // once. The hub report proves that the check really ran.
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const Json& r : requests(before))
      if (r["path"] == "/api/v3/hub/report") return true;
    return false;
  }));
  ASSERT_TRUE(testsupport::waitFor([&] { return state.chosenHost == hub(1); }));
  EXPECT_TRUE(state.domainsResolved);
}

// Needs no backend: the shell step is replaced by a counter, and only the virtual clock moves.
TEST_F(HostChoice, TheRetryTimerRefreshesEveryMinuteUntilAHostIsChosen) {
  int refreshes = 0;
  class CountingShell : public app::ShellSteps {
   public:
    explicit CountingShell(int& n) : n_(n) {}
    QCoro::Task<> silentHostRefresh() override {
      ++n_;
      co_return;
    }

   private:
    int& n_;
  };
  app::ServiceLocator::instance().registerSingleton<app::ShellSteps>(
      std::make_shared<CountingShell>(refreshes));
  QObject home;
  app::startHostRetryTimer(&home);
  app::startHostRetryTimer(&home);
  // Stops one millisecond short of the minute to show that starting the timer does not refresh
  // right away.
  clock->advance(app::Milliseconds(59999));
  EXPECT_EQ(refreshes, 0);
  clock->advance(app::Milliseconds(1));
  EXPECT_EQ(refreshes, 1) << "one timer: a second start replaced the first";
  clock->advance(app::Milliseconds(60000));
  EXPECT_EQ(refreshes, 2);
  app::service<HostState>().domainsResolved = true;
  // The first tick finds the resolved host and cancels the timer without a refresh; the second
  // minute shows that nothing is left to fire.
  clock->advance(app::Milliseconds(60000));
  clock->advance(app::Milliseconds(60000));
  EXPECT_EQ(refreshes, 2) << "cancelled at the first tick with a host";
  EXPECT_EQ(clock->activeTimerCount(), 0);
  app::startHostRetryTimer(&home);
  EXPECT_EQ(clock->activeTimerCount(), 0) << "no timer while a host is resolved";
}

TEST_F(HostChoice, ProbeRecordsAndTheClaimRule) {
  startStack(QStringLiteral("zelt"));
  auto& config = app::service<AppConfigService>();
  auto& state = app::service<HostState>();

  // An older probe's failure never overwrites the newer probe's success.
  const QString h = hub(0);
  // An empty reply, given once, so only one probe can fail with it and the next one succeeds.
  devstack::HostFault fail;
  fail.kind = QStringLiteral("empty");
  fail.times = 1;
  host(h)->setFault(fail);
  host(h)->setDelayMs(300);
  auto older = app::probeDomain(h, {});
  // Waits until the backend has logged the older probe's request before the delay is lifted, so
  // that the fault and the 300 ms belong to that probe and not to the newer one.
  ASSERT_TRUE(testsupport::waitFor([&] { return requests().size() == 1u; }));
  host(h)->setDelayMs(0);
  const auto newer = await(app::probeDomain(h, {}));
  ASSERT_TRUE(newer && newer->hasMark());
  EXPECT_EQ(config.probeRecord(h)->status, 1);
  // The older probe still returns its own failure to its caller; only the shared record ignores
  // it, because a probe started later has already written there.
  const auto stale = await(std::move(older));
  ASSERT_TRUE(stale && !stale->hasMark());
  EXPECT_EQ(stale->host(), h);
  EXPECT_EQ(stale->error().fields["error_code"], "6005");
  EXPECT_EQ(config.probeRecord(h)->status, 1) << "the newer success stands";
  EXPECT_EQ(config.probeRecord(h)->protocol, "zelt");

  // Socket hosts first while they are preferred: the HTTPS host that answered first waits.
  state.preferSocketHosts = true;
  const QString web = https(1);
  const QString socket = tcp(2);
  host(socket)->setDelayMs(150);
  QString claimedAt;
  // The callback notes the chosen host at the moment of the claim, so a later change of host
  // cannot hide which one was claimed.
  auto probes =
      app::probeHosts([&] { claimedAt = state.chosenHost; }, false, QStringList{web, socket});
  // Captures probes by reference, so the same lambda also waits for the runs assigned to it
  // further down.
  const auto waitForProbes = [&]() -> QCoro::Task<> { co_await app::waitForProbes(probes); };
  awaitDone(waitForProbes());
  EXPECT_EQ(claimedAt, socket);
  EXPECT_EQ(state.chosenHost, socket);
  EXPECT_TRUE(config.savedHostList.contains(socket)) << "a claim saves the host";

  host(socket)->setDown(true);
  claimedAt.clear();
  // Opens the state for another claim; clearing claimedAt just before keeps the previous run's
  // answer from passing the check.
  state.domainsResolved = false;
  probes = app::probeHosts([&] { claimedAt = state.chosenHost; }, true, QStringList{web, socket});
  awaitDone(waitForProbes());
  EXPECT_EQ(claimedAt, web) << "claimed once the socket host failed";

  // Preference that starts while a call runs leaves its HTTPS hosts claimable.
  state.preferSocketHosts = false;
  state.domainsResolved = false;
  host(socket)->setDown(false);
  host(web)->setDelayMs(100);
  claimedAt.clear();
  // The order matters: the run starts with the preference off, the flag is set while it is under
  // way, and the socket host then fails. The HTTPS host must still be claimable, or the run would
  // end without a host.
  probes = app::probeHosts([&] { claimedAt = state.chosenHost; }, true, QStringList{socket, web});
  state.preferSocketHosts = true;
  host(socket)->setFault(fail);
  awaitDone(waitForProbes());
  EXPECT_EQ(claimedAt, web);
}

TEST_F(HostChoice, FastestHostsAndTheirOrder) {
  auto& config = app::service<AppConfigService>();
  const QDateTime t = app::clock().now();
  // The second value is the duration, the third the status: 1 answered, -1 failed. Host d has a
  // short time but failed, and f is the fastest but is left out of the known hubs below.
  config.probeResults = {{"a", {t, 40, 1, "http", 1}}, {"b", {t, 20, 1, "zelt", 2}},
                         {"c", {t, 20, 1, "http", 3}}, {"d", {t, 5, -1, "http", 4}},
                         {"e", {t, 0, 0, "http", 5}},  {"f", {t, 1, 1, "http", 6}}};
  config.knownHubHosts() = {"a", "b", "c", "d", "e"};
  // b and c both took 20, and b was probed before c. f with its 1 is passed over because it is not
  // a known hub.
  EXPECT_EQ(app::fastestDomain(), "b") << "equal durations: the one probed first";
  EXPECT_EQ(app::fastestDomain(QStringLiteral("http")), "c");
  // The false lifts the limit to known hubs, so f wins with 1.
  EXPECT_EQ(app::fastestDomain(std::nullopt, false), "f");
  EXPECT_EQ(app::fastestZeltDomain(), "b");
  QStringList hosts = {"e", "d", "a", "x", "b", "f"};
  app::sortHostsByProbe(hosts);
  // Hosts that answered come first by duration, 1, 20 and 40. Nothing is asserted about the order
  // of e and x, which have no finished probe; only d, which failed, has a fixed place at the end.
  EXPECT_EQ(hosts.mid(0, 3), (QStringList{"f", "b", "a"}));
  EXPECT_EQ(hosts.last(), "d") << "failed hosts last";

  app::chooseDomain(QStringLiteral("https://one"));
  app::chooseDomain(QStringLiteral("https://one"));
  EXPECT_EQ(events("chosen_domain").size(), 1) << "choosing the chosen host again logs nothing";
  EXPECT_EQ(app::serverContext()["chosen_domain"], "https://one");
  // The mode follows from the address: a tcp host speaks zelt, and an empty host falls back to
  // "3".
  EXPECT_EQ(app::apiModeForHost(QStringLiteral("tcp://h:637")), "zelt");
  EXPECT_EQ(app::apiModeForHost(QString()), "3");
}

TEST_F(HostChoice, NeedlePagesYieldTheHostsOfEveryPayload) {
  startStack();
  const QStringList pages =
      platform::Settings::instance().list(QStringLiteral("backend.needle_pages"));
  ASSERT_EQ(pages.size(), 2);
  EXPECT_EQ(await(app::fetchNeedleHosts(pages[0])), (QStringList{named("needle1")}));
  EXPECT_EQ(await(app::fetchNeedleHosts(pages[1])),
            (QStringList{named("needle2"), named("needle1")}))
      << "a disguised payload and a plain one, each host once";
  // The page under key "1" is the one pages[0] points to.
  stack->state().needlePages["1"]["variant"] = "broken";
  // A payload that cannot be decrypted still takes a place, as one empty string, whereas the
  // unreachable page in the next check gives an empty list. Callers must expect empty entries.
  EXPECT_EQ(await(app::fetchNeedleHosts(pages[0])), (QStringList{QString()}))
      << "a payload that does not decrypt";
  EXPECT_TRUE(
      await(app::fetchNeedleHosts(QStringLiteral("https://127.0.0.1:1/none.html"))).isEmpty());

  // Tags and the comment vanish, named and numeric entities are decoded (&#65; to A, &#x42; to B,
  // &plus; to +), and what is no valid markup stays as written: the unknown entity and the "<"
  // before a digit.
  EXPECT_EQ(app::htmlTextContent(
                QStringLiteral("a<b>c</b>&amp;&#65;&#x42;&plus;<!-- x -->d &unknown; 1<2")),
            QString("ac&AB+d &unknown; 1<2"));
}

}  // namespace
}  // namespace backendtest

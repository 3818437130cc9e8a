// Internet verification: against the development stack's internet-test hosts for the real
// requests, and with a scripted test request for the timing rules (quick recheck, best result).

#include "connection_world.h"

using namespace connectiontest;
using app::Milliseconds;

namespace {

class Verify : public ConnectionWorld {
 protected:
  // The stack's own test settings, with another on-fail action when given.
  void useStackTests(const char* onFail = "none") {
    startStack();
    Json test = Json::parse(stack->state().configKeys["internet_test_status"].get<std::string>());
    test["on_fail_action"] = onFail;
    domains.clear();
    for (const Json& d : test["domains"]) domains << app::toQString(d);
    remote("internet_test_status", app::toQString(test.dump()));
    service->applyRemoteSettings();
  }
  void tunnelIsUp() {
    bridge->tunnelRuns = true;
    service->setTunnelUp(true);
  }
  // A scripted test request: each address answers after its delay, or fails.
  void scriptTests(std::map<QString, std::optional<int>> delays) {
    environment->fetch = [this, delays](QString url, bool proxy) -> QCoro::Task<bool> {
      fetched.push_back({url, proxy});
      auto it = delays.find(url);
      const std::optional<int> delay = it == delays.end() ? std::nullopt : it->second;
      co_await app::sleepFor(Milliseconds(delay.value_or(100)));
      co_return delay.has_value();
    };
  }
  void scriptedSettings(const char* onFail = "none") {
    remote(
        "internet_test_status",
        QStringLiteral(
            R"({"status": true, "domains": ["https://a.test/", "https://b.test/", "https://c.test/"], "on_fail_action": "%1"})")
            .arg(QLatin1String(onFail)));
    service->applyRemoteSettings();
  }
  // A test address remembered for a node key, as an earlier verification leaves it.
  void remember(const std::string& key, Json entry) {
    Json map = service->pingMap();
    map[key] = std::move(entry);
    service->setPingMap(std::move(map));
  }
  QStringList domains;
  std::vector<std::pair<QString, bool>> fetched;
};

TEST_F(Verify, ConnectVerifiesTheInternetAgainstTheStacksTestHosts) {
  useStackTests();
  ASSERT_TRUE(service->internetTestEnabled());
  ASSERT_EQ(domains.size(), 3);
  const auto result = await(service->connect(), Milliseconds(20), 60000);
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(until([&] {
    return service->internetState() == 1 && service->internetTestRuns() == 0;
  })) << "state "
      << service->internetState() << ", runs " << service->internetTestRuns();
  // The first address answered and is remembered for this node.
  const Json best = service->pingMap().value(app::toStd(service->nodeKey()), Json());
  EXPECT_EQ(best["host"], app::toStd(domains[0]));
  bool asked = false;
  for (const Json& r : requests()) asked |= r["host"] == "nettest1";
  EXPECT_TRUE(asked);
}

TEST_F(Verify, AFailedCheckDisconnectsWhenTheOnFailActionSaysSo) {
  useStackTests("disconnect");
  for (const char* name : {"nettest1", "nettest2", "nettest3"})
    ASSERT_TRUE(host(QString::fromLatin1(name))->setDown(true));
  const auto result = await(service->connect(), Milliseconds(20), 60000);
  EXPECT_FALSE(result.has_value());
  // The three tests fail; the check ends, disconnects, and the tunnel is down.
  until([&] { return !service->tunnelUp() && service->internetTestRuns() == 0; });
  EXPECT_FALSE(service->tunnelUp());
  EXPECT_EQ(service->internetTestRuns(), 0);
  EXPECT_EQ(bridge->methods({"on", "off"}), (QStringList{"on", "off"}));
  EXPECT_FALSE(service->isConnected());
}

TEST_F(Verify, WithoutDisconnectAFailedCheckKeepsTheTunnelMarkedFailed) {
  useStackTests("none");
  for (const char* name : {"nettest1", "nettest2", "nettest3"})
    ASSERT_TRUE(host(QString::fromLatin1(name))->setDown(true));
  tunnelIsUp();
  awaitDone(service->verifyInternet(true), Milliseconds(20), 60000);
  EXPECT_TRUE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), -1);
  EXPECT_EQ(bridge->count("off"), 0);
}

TEST_F(Verify, AnErrorStatusIsStillAnAnswer) {
  useStackTests();
  devstack::HostFault fault;
  fault.kind = QStringLiteral("status");
  fault.status = 503;
  for (const char* name : {"nettest1", "nettest2", "nettest3"})
    host(QString::fromLatin1(name))->setFault(fault);
  tunnelIsUp();
  awaitDone(service->verifyInternet(true), Milliseconds(20), 60000);
  EXPECT_EQ(service->internetState(), 1);
}

TEST_F(Verify, TheSwitchedOffCheckAndItsSettings) {
  struct Case {
    const char* value;
    bool enabled;
    bool disconnect;
  } cases[] = {
      {R"({"status": "false", "domains": ["https://a.test/"]})", false, false},
      {R"({"status": "true", "domains": "https://a.test/"})", false, false},
      {R"({"status": "true", "domains": [], "on_fail_action": "disconnect"})", false, true},
      {R"({"status": "1", "domains": ["https://a.test/"], "on_fail_action": "disconnect"})", true,
       true},
  };
  for (const Case& c : cases) {
    remote("internet_test_status", QString::fromLatin1(c.value));
    service->applyRemoteSettings();
    EXPECT_EQ(service->internetTestEnabled(), c.enabled) << c.value;
    EXPECT_EQ(service->disconnectOnInternetFailure(), c.disconnect) << c.value;
  }
  // Switched off: a tunnel that is up counts as verified at once.
  remote("internet_test_status", QStringLiteral(R"({"status": "false"})"));
  service->applyRemoteSettings();
  tunnelIsUp();
  runDone(service->verifyInternet());
  EXPECT_EQ(service->internetState(), 1);
}

TEST_F(Verify, TheFirstAnswerDecidesAndTheFastestIsRemembered) {
  scriptedSettings();
  // a takes 5 s, b fails, c (started 2 s after a) answers first in 100 ms and is recorded at
  // once; the check stops starting tests, and a's later answer is no better.
  scriptTests(
      {{"https://a.test/", 5000}, {"https://b.test/", std::nullopt}, {"https://c.test/", 100}});
  tunnelIsUp();
  runDone(service->verifyInternet(true), Milliseconds(50));
  EXPECT_EQ(service->internetState(), 1);
  const Json best = service->pingMap().value(app::toStd(service->nodeKey()), Json());
  EXPECT_EQ(best["host"], "https://c.test/");
  EXPECT_EQ(best["duration"], 100);
}

TEST_F(Verify, TheQuickRecheckOfTheRememberedAddress) {
  scriptedSettings();
  tunnelIsUp();
  const std::string key = app::toStd(service->nodeKey());

  // It answers within its limit: verified, no full check.
  remember(key, Json{{"host", "https://b.test/"}, {"duration", 300}});
  scriptTests({{"https://b.test/", 200}});
  runDone(service->verifyInternet(true), Milliseconds(50));
  EXPECT_EQ(service->internetState(), 1);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].first, "https://b.test/");

  // It is slower than its duration + 1000 ms while verified: failed at once, then the full
  // check runs and a later success verifies again.
  fetched.clear();
  scriptTests({{"https://a.test/", 150}, {"https://b.test/", 2000}, {"https://c.test/", 150}});
  remember(key, Json{{"host", "https://b.test/"}, {"duration", 300}});
  bool sawFailed = false;
  QObject::connect(service.get(), &app::ConnectionService::changed,
                   [&] { sawFailed |= service->internetState() == -1; });
  auto task = service->verifyInternet(true);
  settle(Milliseconds(1350), Milliseconds(50));
  EXPECT_EQ(service->internetState(), -1) << "the recheck's limit passed";
  runDone(std::move(task), Milliseconds(50));
  EXPECT_EQ(service->internetState(), 1);
  EXPECT_GE(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].first, "https://a.test/");

  // An address no longer in the list is not rechecked.
  fetched.clear();
  remember(key, Json{{"host", "https://gone.test/"}, {"duration", 50}});
  service->setInternetState(0);
  runDone(service->verifyInternet(true), Milliseconds(50));
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched[0].first, "https://a.test/");
}

TEST_F(Verify, UnderTheProxyMethodEveryTestGoesThroughTheLocalProxy) {
  scriptedSettings();
  service->setProxyPreferred(true);
  scriptTests({{"https://a.test/", std::nullopt},
               {"https://b.test/", std::nullopt},
               {"https://c.test/", std::nullopt}});
  tunnelIsUp();
  runDone(service->verifyInternet(true), Milliseconds(50));
  ASSERT_EQ(fetched.size(), 3u);
  for (const auto& f : fetched) EXPECT_TRUE(f.second) << f.first.toStdString();
  EXPECT_EQ(service->internetState(), -1);
}

}  // namespace

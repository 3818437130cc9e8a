// Connect, disconnect, node pushes, status and the other bridge calls of the connection
// service, driven over the channel against a scripted host end in virtual time.

#include "connection_world.h"

#include "app/connection/network_facts.h"

#include "app/core/analytics.h"
#include "app/core/service_locator.h"

using namespace connectiontest;
using app::Milliseconds;

namespace {

// Runs the connection service's coroutines to their end in virtual time and checks what reached
// the host and what state the service kept. A test first sets up addresses, the environment and
// the bridge's scripts, then hands a task to run or runDone, which drain events and step the clock
// until the task finishes. The bridge records each call with its arrival time before it answers,
// so order, arguments and gaps can be compared exactly afterwards. Work that goes on after a task
// has returned needs settle before its effects are checked.
class Connect : public ConnectionWorld {
 protected:
  // A node as the catalogue gives it.
  static Json node(const char* ip = "node1.example.test",
                   const char* host = "us-1.nodes.plenvik.test") {
    // The limit is written as a decimal text and there is no "linkdown_limit", so a push of this
    // node has to show both the trimming of "1200.0" and the value used for a missing key.
    return Json{{"ip", ip},
                {"port", "443"},
                {"host", host},
                {"tls_mode", "33"},
                {"linkup_limit", "1200.0"}};
  }
  // Answers "get_status" true from the n-th call on.
  void upAtPoll(int n) {
    // The script outlives this function, so the counter sits behind a shared pointer. The script
    // also replaces the bridge's own "get_status" answer, which means tunnelRuns no longer matters
    // to the polls. With n = 3 the answers are false, false, true.
    auto polls = std::make_shared<int>(0);
    bridge->scripts["get_status"] = [polls, n](const MethodCall&) {
      return MethodReply::success(++*polls >= n);
    };
  }
};

TEST_F(Connect, OnWithItsOptionsThenOnePollAndMoreEvery500msUntilUp) {
  // The fixture's resolver looks hosts up in this map and gives no address for one that is
  // missing, so the entry has to exist before the node is pushed.
  addresses["node1.example.test"] = "127.0.1.1";
  EXPECT_EQ(service->tlsMode(), "31") << "the built-in TLS mode until a node is pushed";
  environment->node = [] { return std::optional<Json>(node()); };
  // The push has to come before connect: it makes the node's "33" the TLS mode that "on" carries
  // below, in place of the built-in "31".
  runDone(service->pushNodeParameters());
  upAtPoll(3);
  const auto result = run(service->connect());
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(service->tunnelUp());

  // The selected node went out with its resolved address and normalised limits.
  const auto hives = bridge->callsOf({"set_hive"});
  // Exactly one push is expected, so connect itself sends no second "set_hive". The assertion is
  // fatal because the next lines index the list.
  ASSERT_EQ(hives.size(), 1u);
  EXPECT_EQ(hives[0].arguments, args({{"ip", "127.0.1.1"},
                                      {"port", "443"},
                                      {"hive", "us-1.nodes.plenvik.test"},
                                      {"dnsProtocol", "tls"},
                                      {"ipv6Enable", "off"},
                                      {"uploadSpeedLimit", "1200"},
                                      {"downloadSpeedLimit", "0"}}));
  // The key is built from the resolved address, not the node's host name for it, in the order
  // address, host, port.
  EXPECT_EQ(service->nodeKey(), "127.0.1.1|us-1.nodes.plenvik.test|443");

  const auto on = bridge->callsOf({"on"});
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].arguments,
            args({{"tlsMode", "33"}, {"dnsMode", "hide"}, {"dnsServer", "1.1.1.1"}}));
  const auto polls = bridge->callsOf({"get_status"});
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].atMs, on[0].atMs) << "the first poll follows the answer at once";
  EXPECT_EQ(polls[1].atMs - polls[0].atMs, 500);
  EXPECT_EQ(polls[2].atMs - polls[1].atMs, 500);
  EXPECT_EQ(service->internetState(), 1) << "the check is off without remote test addresses";
}

TEST_F(Connect, ATunnelThatNeverComesUpGives2007AfterThirtyOnePollsAndIsSwitchedOff) {
  // "on" still answers "0" here, but tunnelRuns stays false, so the failure can only come from the
  // polling that follows.
  bridge->tunnelComesUp = false;
  const auto result = run(service->connect());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "2007");
  EXPECT_EQ(service->lastErrorCode(), "2007");
  const auto polls = bridge->callsOf({"get_status"});
  // One poll at once and 30 more at 500 ms intervals make 31, and 30 * 500 gives the 15000 ms
  // checked next.
  ASSERT_EQ(polls.size(), 31u);
  EXPECT_EQ(polls.back().atMs - polls.front().atMs, 15000);
  // After the last poll the host is told to stop trying.
  EXPECT_EQ(bridge->methods({"on", "off"}), (QStringList{"on", "off"}));
  // Times are whole milliseconds, so "greater than the last poll minus 1" also accepts an "off"
  // sent in the same millisecond as that poll.
  EXPECT_GT(bridge->callsOf({"off"})[0].atMs, polls.back().atMs - 1);
  EXPECT_FALSE(service->tunnelUp());
}

TEST_F(Connect, TheAnswersOfOn) {
  struct Case {
    const char* name;
    MethodReply reply;
    // No value means that connect succeeded; otherwise this is the code it returns.
    std::optional<QString> result;
    // 0 when the answer to "on" already ends the attempt, 1 when polling starts and finds the
    // tunnel up at the first try.
    int polls;
  } cases[] = {
      {"a start failure code", MethodReply::success(QStringLiteral("2005")), QStringLiteral("2005"),
       0},
      {"zero", MethodReply::success(QStringLiteral("0")), std::nullopt, 1},
      {"no value", MethodReply::success(QVariant()), std::nullopt, 1},
      {"already on", MethodReply::error(QStringLiteral("already_tunnel_on")), std::nullopt, 1},
      {"a mapped platform error", MethodReply::error(QStringLiteral("timeout")),
       QStringLiteral("3000"), 0},
      {"an unmapped platform error", MethodReply::error(QStringLiteral("E42")),
       QStringLiteral("E42"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeded leaves the service up, and connect sends nothing while up, so without
    // this reset the next case would never reach "on".
    service->setTunnelUp(false);
    bridge->calls.clear();
    bridge->tunnelRuns = false;
    // A script bypasses the bridge's own switching of tunnelRuns, so it has to set the flag
    // itself; otherwise the successful cases would poll until 2007. The failing cases set it too,
    // which shows that their code is returned without asking for the status. The reply is copied
    // into the closure because the script stays installed after the loop step.
    bridge->scripts["on"] = [this, reply = c.reply](const MethodCall&) {
      bridge->tunnelRuns = true;
      return reply;
    };
    const auto result = run(service->connect());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bridge->count("get_status"), c.polls);
    if (c.result) {
      EXPECT_EQ(service->lastErrorCode(), c.result);
    }
  }
  // Without a handler for "on" the failure reaches the caller, and the lock is free again.
  bridge->scripts["on"] = [](const MethodCall&) { return MethodReply::notImplemented(); };
  service->setTunnelUp(false);
  // run keeps the exception that ended the task and throws it again here.
  EXPECT_THROW(run(service->connect()), std::exception);
  // The lock is reached through the class and not through this service, so one left held would
  // also block services made later.
  EXPECT_FALSE(app::TunnelConnectionService::tunnelLock().isHeld());
}

TEST_F(Connect, ConnectWhileUpAndDisconnectWhileDownSendNothing) {
  service->setTunnelUp(true);
  EXPECT_FALSE(run(service->connect()).has_value());
  service->setTunnelUp(false);
  runDone(service->disconnect());
  // This covers setTunnelUp as well: it changes the service's own state without a call to the
  // host.
  EXPECT_TRUE(bridge->calls.empty());
  EXPECT_FALSE(service->facts().networkEventAt().has_value());
}

TEST_F(Connect, DisconnectSendsOffAndPollsUntilDown) {
  bridge->tunnelRuns = true;
  service->setTunnelUp(true);
  service->setInternetState(1);
  auto polls = std::make_shared<int>(0);
  bridge->scripts["get_status"] = [polls](const MethodCall&) {
    // The answers are true, true, false, so the third poll is the one that ends the wait.
    return MethodReply::success(++*polls < 3);
  };
  int notified = 0;
  // Connected only after the state was prepared above, so those two setters are not counted.
  QObject::connect(service.get(), &app::ConnectionService::changed, [&] { ++notified; });
  runDone(service->disconnect());
  EXPECT_EQ(bridge->methods(), (QStringList{"off", "get_status", "get_status", "get_status"}));
  const auto p = bridge->callsOf({"get_status"});
  EXPECT_EQ(p[2].atMs - p[0].atMs, 1000);
  EXPECT_FALSE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), 0);
  // The tunnel and the internet state both change, yet listeners are told once.
  EXPECT_EQ(notified, 1);
  // run stops moving the clock as soon as the task is done, so the current time still equals the
  // time stamped at the end of the disconnect.
  EXPECT_EQ(service->facts().networkEventAt(), app::clock().now());
}

TEST_F(Connect, ApplyNodeWhileUpGoesOffPushesBothNodesThenOn) {
  addresses["given.example.test"] = "127.0.1.9";
  environment->node = [] { return std::optional<Json>(node("127.0.1.1")); };
  bridge->tunnelRuns = true;
  service->setTunnelUp(true);
  runDone(service->applyNode(node("given.example.test", "jp-1.nodes.plenvik.test")));
  // The filter leaves out the status polls between these calls.
  EXPECT_EQ(bridge->methods({"off", "set_hive", "on"}),
            (QStringList{"off", "set_hive", "set_hive", "on"}));
  const auto hives = bridge->callsOf({"set_hive"});
  // The node given to applyNode goes first and the environment's selected node second, so the
  // selected one is what the host holds when "on" arrives.
  EXPECT_EQ(hives[0].arguments.value("ip"), "127.0.1.9");
  EXPECT_EQ(hives[0].arguments.value("hive"), "jp-1.nodes.plenvik.test");
  EXPECT_EQ(hives[1].arguments.value("ip"), "127.0.1.1");
  EXPECT_TRUE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), 1) << "a reconnect counts as verified at once";
}

TEST_F(Connect, HiveArgumentsFromNodeAndRemote) {
  remote("core_upload_limit", "800");
  remote("core_download_limit", "12.5");
  remote("tls_mode", "35");
  // A node's own limit wins, as a number or as text. A missing one falls back to the remote value,
  // here "800", while an unreadable one such as "fast" gives "6400" and not the remote value.
  struct Case {
    Json node;
    const char* up;
    const char* down;
    const char* ipv6;
  } cases[] = {
      {Json{{"linkup_limit", "fast"}}, "6400", "12.5", "off"},
      {Json::object(), "800", "12.5", "off"},
      {Json{{"linkup_limit", 64}, {"linkdown_limit", "7"}, {"ipv6_enable", "true"}}, "64", "7",
       "on"},
  };
  for (const Case& c : cases) {
    const auto a = service->hiveArgumentsFor(c.node);
    EXPECT_EQ(a.value("uploadSpeedLimit"), c.up) << c.node.dump();
    EXPECT_EQ(a.value("downloadSpeedLimit"), c.down) << c.node.dump();
    EXPECT_EQ(a.value("ipv6Enable"), c.ipv6) << c.node.dump();
  }
  // Without a node the remote "tls_mode" decides.
  EXPECT_EQ(app::TunnelConnectionService::tlsModeFor(std::nullopt), "35");
  // IPv6 is sent only under forced routing: an included split mode leaves it off.
  service->setSplitFilter(QStringLiteral("domain_included"));
  EXPECT_EQ(service->hiveArgumentsFor(Json{{"ipv6_enable", "true"}}).value("ipv6Enable"), "off");
}

TEST_F(Connect, StatusPollsOnlyCountATrueAnswerAsUp) {
  // With the helper, an answer that is not a bool, or a failure, keeps the state from before; with
  // the packet tunnel an empty answer means down. In the rows with a fallback, `before` or the
  // reply differs from it wherever taking the fallback would show.
  struct Case {
    const char* name;
    bool packetTunnel;
    MethodReply reply;
    std::optional<bool> fallback;
    bool before;
    bool after;
  } cases[] = {
      {"helper, true", false, MethodReply::success(true), std::nullopt, false, true},
      {"helper, false", false, MethodReply::success(false), true, true, false},
      {"helper, a text with fallback true", false, MethodReply::success(QStringLiteral("yes")),
       true, false, false},
      {"helper, a text without fallback", false, MethodReply::success(QStringLiteral("yes")),
       std::nullopt, true, true},
      {"helper, failure with fallback true", false, MethodReply::error(QStringLiteral("x")), true,
       false, false},
      {"helper, failure with fallback false", false, MethodReply::error(QStringLiteral("x")), false,
       true, false},
      {"packet tunnel, nothing", true, MethodReply::success(QVariant()), std::nullopt, true, false},
      {"packet tunnel, not implemented, fallback true", true, MethodReply::notImplemented(), true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The carrier is not part of the service, so it outlasts the loop; the fixture's SetUp sets
    // the helper again for the next test.
    testsupport::setTunnelCarrier(c.packetTunnel ? platform::TunnelCarrier::PacketTunnelExtension
                                                 : platform::TunnelCarrier::Helper);
    service->setTunnelUp(c.before);
    bridge->scripts["get_status"] = [reply = c.reply](const MethodCall&) { return reply; };
    runDone(service->refreshStatus(c.fallback));
    EXPECT_EQ(service->tunnelUp(), c.after);
  }
}

TEST_F(Connect, AStatusRefreshNeverMarksTheInternetVerifiedBeforeATestSucceeded) {
  remote(
      "internet_test_status",
      R"({"status": "true", "domains": ["https://nettest.invalid/"], "on_fail_action": "none"})");
  // remote() only writes into the key map; the service takes up the test addresses with this call.
  service->applyRemoteSettings();
  auto answers = std::make_shared<std::vector<bool>>();
  // The fetch takes 2000 ms of virtual time, long enough for refreshStatus to return while the
  // test is still running.
  environment->fetch = [](QString, bool) -> QCoro::Task<bool> {
    co_await app::sleepFor(Milliseconds(2000));
    co_return true;
  };
  bridge->tunnelRuns = true;
  runDone(service->refreshStatus(std::nullopt, true));
  EXPECT_TRUE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), 0) << "still unverified while the test runs";
  EXPECT_EQ(service->internetTestRuns(), 1);
  // 2100 ms passes the end of the 2000 ms fetch, so its success is what moves the state from 0 to
  // 1.
  settle(Milliseconds(2100));
  EXPECT_EQ(service->internetState(), 1);
  EXPECT_EQ(service->internetTestRuns(), 0);
}

TEST_F(Connect, AccessAnswers) {
  struct Case {
    MethodReply reply;
    // "0" is kept as a code without being an error, and a host without a handler gives the same
    // "2000" as one that answers it.
    std::optional<QString> code;
    bool error;
  } cases[] = {
      {MethodReply::success(QVariant()), std::nullopt, false},
      {MethodReply::success(QStringLiteral("0")), QStringLiteral("0"), false},
      {MethodReply::success(QStringLiteral("2000")), QStringLiteral("2000"), true},
      {MethodReply::error(QStringLiteral("timeout")), QStringLiteral("3000"), true},
      {MethodReply::error(QStringLiteral("xpc_connection_error")), QStringLiteral("1000"), true},
      {MethodReply::error(QStringLiteral("odd")), QStringLiteral("odd"), true},
      {MethodReply::notImplemented(), QStringLiteral("2000"), true},
  };
  for (const Case& c : cases) {
    bridge->scripts["access"] = [reply = c.reply](const MethodCall&) { return reply; };
    runDone(service->requestAccess());
    EXPECT_EQ(service->accessCode(), c.code);
    EXPECT_EQ(service->hasAccessError(), c.error);
  }
}

TEST_F(Connect, TokenVersionPrintAndHostCalls) {
  app::service<app::AppConfigService>().setBrand(QStringLiteral("plenvik"));
  runDone(service->sendTokenToNative());
  const auto token = bridge->callsOf({"set_token"});
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].arguments.value("token"), "");
  EXPECT_EQ(token[0].arguments.value("uid"), "");
  EXPECT_EQ(token[0].arguments.value("app"), "plenvik");
  EXPECT_EQ(token[0].arguments.value("device"), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(token[0].arguments.contains("version"));

  // A platform error of a wrapped call is printed to the host log.
  bridge->scripts["set_token"] = [](const MethodCall&) {
    return MethodReply::error(QStringLiteral("busy"), QStringLiteral("later"));
  };
  runDone(service->sendTokenToNative());
  // Drains queued events so that the print call has reached the bridge before it is counted.
  settle();
  const auto prints = bridge->callsOf({"print"});
  ASSERT_EQ(prints.size(), 1u);
  // The text is built as method, colon, error code, then error message.
  EXPECT_EQ(prints[0].arguments.value("message"), "set_token: busy later");

  // The version query gives up after 5 seconds.
  bridge->held.insert(QStringLiteral("get_tunnel_version"));
  const qint64 start = app::clock().monotonicMs();
  // Steps of 1000 ms land exactly on the time limit, so the elapsed time can be compared for
  // equality. Running out of time gives no value, not an exception.
  EXPECT_EQ(run(service->getTunnelVersion(), Milliseconds(1000)), std::nullopt);
  EXPECT_EQ(app::clock().monotonicMs() - start, 5000);
  // The bridge looks at held before scripts, so a leftover entry would leave the next query
  // unanswered too.
  bridge->held.clear();
  bridge->heldResults.clear();
  bridge->scripts["get_tunnel_version"] = [](const MethodCall&) {
    return MethodReply::success(QStringLiteral("1.0.0"));
  };
  EXPECT_EQ(run(service->getTunnelVersion()), QStringLiteral("1.0.0"));

  // The host's call that the helper is gone takes the tunnel down.
  service->listenNativeEvents();
  service->setTunnelUp(true);
  service->setInternetState(1);
  int notified = 0;
  QObject::connect(service.get(), &app::ConnectionService::changed, [&] { ++notified; });
  // The service has to be listening before this call, and the settle after it delivers the
  // message.
  bridge->callLibrary(QStringLiteral("vpn_helper_unavailable"));
  settle();
  EXPECT_FALSE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), 0);
  EXPECT_EQ(notified, 1);
}

TEST_F(Connect, TheDnsServerIsAnIPv4AddressOrTheConfiguredDefault) {
  EXPECT_EQ(service->dnsServer(), "1.1.1.1");
  remote("core_dns_server", "9.9.9.9");
  EXPECT_EQ(service->dnsServer(), "9.9.9.9");
  // A host name is not accepted as the server, so the remote value is passed over and the local
  // setting below is used.
  remote("core_dns_server", "dns.example.test");
  platform::Settings::instance().set(QStringLiteral("connection.default_dns_server"), "127.0.0.53");
  EXPECT_EQ(service->dnsServer(), "127.0.0.53");
}

TEST_F(Connect, ReconnectTokensAndTheTunnelPublication) {
  // Each call makes the newest token the current one, and only ending that one clears the
  // reconnecting state.
  auto first = service->beginReconnect();
  auto second = service->beginReconnect();
  service->endReconnect(first);
  EXPECT_TRUE(service->isReconnecting()) << "an older token leaves the newer one";
  service->endReconnect(second);
  EXPECT_FALSE(service->isReconnecting());

  const auto before = analyticsSink->calls.size();
  service->setTunnelUp(false);
  const auto published = analyticsSink->calls.size();
  // The first value is published even though it is false. The check asks for growth, not for a
  // fixed number of calls, and the count taken here is the base for the repeat below.
  EXPECT_GT(published, before);
  service->setTunnelUp(false);
  EXPECT_EQ(analyticsSink->calls.size(), published) << "the same value is not published again";
}

}  // namespace

// The tunnel channel on the helper back end against the scriptable fake helper: answers,
// time-outs in virtual time, kept settings and the single answer of every call.

#include "host_fixture.h"

#include <gmock/gmock.h>

using namespace hosttest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Gives just ip, port and hive, so a set_hive with it leaves the four positions behind them to
// their defaults: "tls", "6400", "0" and "off".
const platform::MethodArguments kHive{{"ip", "192.0.2.10"}, {"port", "443"}, {"hive", "h1"}};
const platform::MethodArguments kToken{
    {"app", "plenvik"}, {"uid", "7"}, {"token", "t0k"}, {"device", "d1"}, {"version", "1.0.0"}};

// Each test starts with a fresh plug-in whose helper is not ready yet; a test that needs a ready
// one calls makeReady() first, and the tests that count calls rely on it leaving the helper's log
// empty. Time-outs are driven by advance(), usually after waitCalls() has shown that the request
// reached the helper, so that the clock does not move before the call is under way.
class TunnelChannelTest : public HostTest {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp and skips the test body, so no test dereferences a null
    // helper_.
    ASSERT_TRUE(helper_);
    makePlugin();
  }
  // The arguments of the last iosOn the helper got.
  Json lastOn() const {
    // Works on one copy of the log, so both iterators belong to the same list.
    const auto calls = helper_->calls();
    // Searched from the back because other calls, such as getStatus, can follow iosOn. Without any
    // iosOn the result is a null Json, which equals none of the expected arrays.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->selector == "iosOn") return it->arguments;
    return Json();
  }
};

// The first access also asks the helper for its version; the second must reuse that result, which
// is why the count of getVersion stays at 1 after two calls.
TEST_F(TunnelChannelTest, AccessAnswersByTheHelpersFlagAndChecksTheVersionOnlyOnce) {
  Call granted = call("access");
  ASSERT_TRUE(waitAnswered(granted));
  EXPECT_EQ(granted.value().toString(), "0");
  helper_->setAccessGranted(false);
  Call refused = call("access");
  ASSERT_TRUE(waitAnswered(refused));
  EXPECT_EQ(refused.value().toString(), "2000");
  // Lets outstanding work finish before counting, or a second getVersion still on its way would be
  // missed.
  settle();
  EXPECT_EQ(helper_->count("getVersion"), 1);
  EXPECT_EQ(plugin_->hasUpdate(), std::optional<bool>(false));
  // Neither answer is repeated by its time-out.
  advance(6s);
  EXPECT_EQ(granted.replies->size(), 1u);
  EXPECT_EQ(refused.replies->size(), 1u);
}

// The limit is approached from both sides: 4900 ms leave the call open, and 100 ms more make the
// full 5000 ms and the answer "3000".
TEST_F(TunnelChannelTest, SilentHelperAccessIsThreeThousandAfterFiveSeconds) {
  helper_->setSilent("access");
  Call c = call("access");
  ASSERT_TRUE(waitCalls("access", 1));
  advance(4900ms);
  EXPECT_FALSE(c.answered());
  advance(100ms);
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "3000");
  // Lets the held reply out after the call was answered; it must not add a second entry to
  // c.replies.
  helper_->release("access");
  settle();
  EXPECT_EQ(c.replies->size(), 1u) << "a late reply is dropped";
}

TEST_F(TunnelChannelTest, InitRunsTheCoreHereAndTimesOutOnASilentHelper) {
  helper_->setSilent("tunnelInit");
  Call c = call("init", {{"app", "plenvik"}, {"device_name", "box"}, {"device_brand", "acme"}});
  ASSERT_TRUE(waitCalls("tunnelInit", 1));
  // The helper gets the path of the core first, then app, device name and device brand; the two
  // texts that were not given arrive as empty ones.
  EXPECT_EQ(helper_->calls()[0].arguments,
            Json::array({corePath_, "plenvik", "box", "acme", "", ""}));
  // The record kept beside the core library shows the same arguments without the leading path, so
  // init reached the core as well as the helper.
  EXPECT_NE(readFile(corePath_ + ".calls").find(R"(["TunnelInit","plenvik","box","acme","",""])"),
            std::string::npos);
  advance(5s);
  ASSERT_TRUE(waitAnswered(c));
  ASSERT_TRUE(c.reply().isError());
  EXPECT_EQ(c.reply().code, "timeout");
  EXPECT_EQ(c.reply().message, "Helper did not respond in time");
  // A reply after the time-out still makes the helper ready, and the kept settings follow.
  helper_->release("tunnelInit");
  ASSERT_TRUE(waitFor([&] { return plugin_->helperReady(); }));
  // setForce is the last of the resent settings, so seeing it means that the resend has run
  // through.
  ASSERT_TRUE(waitCalls("setForce", 1));
  EXPECT_EQ(c.replies->size(), 1u);
}

TEST_F(TunnelChannelTest, ReadinessThroughInitResendsTheKeptSettings) {
  // Settings kept while readiness failed (the helper refused access).
  helper_->setAccessGranted(false);
  // Both setters answer although the helper refuses access. Each makes one attempt at readiness,
  // hence two "access" entries and no setToken or setHive, while the values are kept for later.
  ASSERT_TRUE(waitAnswered(call("set_token", kToken)));
  ASSERT_TRUE(waitAnswered(call("set_hive", kHive)));
  EXPECT_EQ(helper_->selectors(), (std::vector<std::string>{"access", "access"}));
  EXPECT_FALSE(plugin_->helperReady());
  helper_->setAccessGranted(true);
  // Empties the log so that the order and the index 3 used below count from init onwards.
  helper_->clearCalls();
  // The helper becomes ready through init alone: it gets every kept setting too.
  Call c = call("init", {{"app", "plenvik"}});
  ASSERT_TRUE(waitAnswered(c));
  ASSERT_TRUE(waitCalls("setForce", 1));
  EXPECT_EQ(helper_->selectors(),
            (std::vector<std::string>{"tunnelInit", "setToken", "setHive", "setForce"}));
  EXPECT_EQ(helper_->calls()[3].arguments, Json::array({corePath_, "on"}))
      << "no state kept: \"on\"";
  EXPECT_TRUE(plugin_->helperReady());
}

TEST_F(TunnelChannelTest, GetStatusAnswersTheFlagOrNothingAfterOneSecond) {
  helper_->setStatus(true);
  Call on = call("get_status");
  ASSERT_TRUE(waitAnswered(on));
  EXPECT_EQ(on.value(), QVariant(true));
  helper_->setSilent("getStatus");
  Call silent = call("get_status");
  // The count covers both calls: the answered get_status made the first request, the silent one
  // makes the second.
  ASSERT_TRUE(waitCalls("getStatus", 2));
  advance(999ms);
  EXPECT_FALSE(silent.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(silent));
  // A silent helper gives a success without a value, which a caller can tell apart from a real
  // false.
  EXPECT_TRUE(silent.reply().isSuccess());
  EXPECT_FALSE(silent.value().isValid());
}

TEST_F(TunnelChannelTest, OnWithAReadyHelperAnswersZeroAndTurnsVpnOn) {
  makeReady();
  Call c = call("on", {{"dnsMode", "1"}});
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "0");
  EXPECT_TRUE(plugin_->vpnOn());
  // Without "tlsMode" the helper gets "31", absent texts as empty texts.
  EXPECT_EQ(lastOn(), Json::array({corePath_, "31", "1", "", false}));
  // Passes the 8 s limit of "on" to show that its time-out adds no second answer.
  advance(8s);
  EXPECT_EQ(c.replies->size(), 1u);
}

// The helper replied, but the core's start failed and the status reads off: "on" answers the
// failure, and the tunnel does not count as on (nothing switches it on again after a reconnect).
TEST_F(TunnelChannelTest, OnThatTheCoreDidNotStartAnswersTwoThousand) {
  // Made ready before the start is set to fail, so that the failure comes from iosOn itself and
  // not from readiness.
  makeReady();
  helper_->setStartFails(true);
  Call c = call("on");
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "2000");
  EXPECT_FALSE(plugin_->vpnOn());
  EXPECT_EQ(helper_->selectors().back(), "getStatus") << "asked after the reply";
  advance(8s);
  EXPECT_EQ(c.replies->size(), 1u);
}

TEST_F(TunnelChannelTest, OnWithASilentReadyHelperIsThreeThousandAfterEightSeconds) {
  makeReady();
  helper_->setSilent("iosOn");
  Call c = call("on");
  ASSERT_TRUE(waitCalls("iosOn", 1));
  // 7999 ms plus 1 ms hit the 8 s limit exactly. The "3000" stands for a ready helper that stayed
  // silent, unlike the "1000" given when readiness does not complete.
  advance(7999ms);
  EXPECT_FALSE(c.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "3000");
  // Unlike a late tunnelInit reply, which still makes the helper ready, a late iosOn reply must
  // leave vpnOn() false, because the caller has already been told that the call failed.
  helper_->release("iosOn");
  settle();
  EXPECT_FALSE(plugin_->vpnOn()) << "a reply after the time-out changes nothing";
}

TEST_F(TunnelChannelTest, OnWhileReadinessNeverCompletesIsOneThousandAtTwelveSeconds) {
  // Without makeReady(), "on" has to make the helper ready first and gets stuck at tunnelInit, so
  // iosOn is not sent at all.
  helper_->setSilent("tunnelInit");
  Call c = call("on");
  ASSERT_TRUE(waitCalls("tunnelInit", 1));
  advance(11999ms);
  EXPECT_FALSE(c.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "1000");
  // Giving up on readiness must also clear the initializing state, not just answer the call.
  EXPECT_FALSE(plugin_->helperInitializing());
  advance(3s);  // the own 15 s time-out finds the call answered
  EXPECT_EQ(c.replies->size(), 1u);
  EXPECT_EQ(helper_->count("iosOn"), 0);
}

TEST_F(TunnelChannelTest, UseProxyIsTrueForAnyNonEmptyText) {
  makeReady();
  // The text is not parsed: "false" counts as true because it is not empty. An absent key and an
  // empty text are separate cases with the same result, false.
  const std::vector<std::pair<std::optional<QString>, bool>> cases{{std::nullopt, false},
                                                                   {QStringLiteral("1"), true},
                                                                   {QStringLiteral(""), false},
                                                                   {QStringLiteral("false"), true}};
  for (const auto& [given, expected] : cases) {
    platform::MethodArguments args{{"tlsMode", "7"}};
    // Leaves the key out for nullopt instead of inserting an empty text, which is a case of its
    // own.
    if (given) args.insert("useProxy", *given);
    Call c = call("on", args);
    ASSERT_TRUE(waitAnswered(c));
    EXPECT_EQ(plugin_->useProxy(), expected) << (given ? given->toStdString() : "absent");
    // Position 4 of the iosOn arguments is the proxy flag and position 1 the TLS mode, behind the
    // core path at 0.
    EXPECT_EQ(lastOn()[4], expected);
    EXPECT_EQ(lastOn()[1], "7");
  }
}

TEST_F(TunnelChannelTest, OffTurnsVpnOffFirstAndAnswersNothing) {
  makeReady();
  ASSERT_TRUE(waitAnswered(call("on")));
  ASSERT_TRUE(plugin_->vpnOn());
  helper_->setSilent("iosOff");
  Call c = call("off");
  // The helper has the request but its reply is held back, so a false vpnOn() at this point proves
  // that the state changes before the reply.
  ASSERT_TRUE(waitCalls("iosOff", 1));
  EXPECT_FALSE(plugin_->vpnOn());
  advance(5s);
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_TRUE(c.reply().isSuccess());
  EXPECT_FALSE(c.value().isValid());
}

TEST_F(TunnelChannelTest, SettersWithoutRequiredValuesAnswerAtOnceSendNothingAndKeepWhatWasGiven) {
  makeReady();
  // Lacks "port", so nothing may be sent; ip and dnsProtocol are kept all the same, and "port"
  // stays unset instead of getting a default.
  Call hive = call("set_hive", {{"ip", "192.0.2.10"}, {"hive", "h1"}, {"dnsProtocol", "udp"}});
  Call force = call("set_force_routing");
  ASSERT_TRUE(waitAnswered(hive));
  ASSERT_TRUE(waitAnswered(force));
  EXPECT_FALSE(hive.value().isValid());
  EXPECT_FALSE(plugin_->keptSetting("port"));
  EXPECT_EQ(plugin_->keptSetting("ip"), std::optional<std::string>("192.0.2.10"));
  EXPECT_EQ(plugin_->keptSetting("dnsProtocol"), std::optional<std::string>("udp"));
  EXPECT_FALSE(plugin_->keptSetting("state"));
  // Gives a wrongly sent call time to show up before the log is checked for being empty.
  settle();
  EXPECT_TRUE(helper_->calls().empty());
}

TEST_F(TunnelChannelTest, SettersSendTheirValuesWithDefaults) {
  makeReady();
  // Each call is answered before the next one starts, which fixes the order that the indices 0 to
  // 3 below depend on.
  ASSERT_TRUE(waitAnswered(call("set_hive", kHive)));
  ASSERT_TRUE(waitAnswered(call("set_token", kToken)));
  ASSERT_TRUE(waitAnswered(call("set_split_rules", {{"domainWhitelist", "a.example"}})));
  ASSERT_TRUE(waitAnswered(call("set_split_rules")));
  const auto calls = helper_->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].arguments,
            Json::array({corePath_, "192.0.2.10", "443", "h1", "tls", "6400", "0", "off"}));
  EXPECT_EQ(calls[1].arguments, Json::array({corePath_, "plenvik", "7", "t0k", "d1", "1.0.0"}));
  // Split rules travel as one map behind the core path, not as positional texts like the hive and
  // token values.
  EXPECT_EQ(calls[2].arguments, Json::array({corePath_, Json{{"domainWhitelist", "a.example"}}}));
  EXPECT_EQ(calls[3].arguments, Json::array({corePath_, Json::object()}))
      << "no arguments: the empty map";
}

// Covers three outcomes: "0" for a reset that worked, an error with a code for one that failed,
// and the plain value "3000" once a silent helper has used up 10 s.
TEST_F(TunnelChannelTest, RepairNetworkAnswersTheHelpersOutcomeAndThreeThousandWhenSilent) {
  Call c = call("repair_network");
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value().toString(), "0");
  EXPECT_TRUE(c.reply().isSuccess());
  // A reset that failed for some service is an error, never "0".
  helper_->setDnsReset(false);
  Call failed = call("repair_network");
  ASSERT_TRUE(waitAnswered(failed));
  ASSERT_TRUE(failed.reply().isError());
  EXPECT_EQ(failed.reply().code, "dns_reset_failed");
  helper_->setSilent("resetDNS");
  Call silent = call("repair_network");
  ASSERT_TRUE(waitCalls("resetDNS", 2));
  advance(9999ms);
  EXPECT_FALSE(silent.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(silent));
  EXPECT_EQ(silent.value().toString(), "3000");
}

TEST_F(TunnelChannelTest, InProcessCoreCallsAndTheImmediateAnswers) {
  Call version = call("get_tunnel_version");
  Call property = call("tunnel_property");
  Call stun = call("get_stun_ip", {{"server", "192.0.2.1"}, {"port", "3478"}});
  Call print = call("print", {{"message", "on: boom"}});
  // Differs from "on" by its capital letter alone; method names are matched exactly, so it is not
  // implemented.
  Call other = call("On");
  for (const Call* c : {&version, &property, &stun, &print, &other}) ASSERT_TRUE(waitAnswered(*c));
  EXPECT_EQ(version.value().toString(), "recording-core 1.0");
  EXPECT_EQ(property.value().toString(), "property:") << "no key: the empty key";
  EXPECT_FALSE(stun.value().isValid()) << "STUN is served through the packet tunnel only";
  EXPECT_FALSE(print.value().isValid());
  EXPECT_TRUE(other.reply().isNotImplemented());
  // The helper was not made ready and got no call, so all five answers came without it.
  EXPECT_TRUE(helper_->calls().empty());
}

// Waits for a semaphore on a thread of its own and reports when it was signalled.
struct SignalWatch {
  // Shared, since the plug-in is handed the same semaphore to signal.
  std::shared_ptr<platform::dispatch::Semaphore> semaphore =
      std::make_shared<platform::dispatch::Semaphore>(0);
  std::atomic<bool> signalled{false};
  // Must stay the last member: members are set up in the order of their declaration, and the
  // thread uses semaphore and signalled as soon as it starts.
  std::thread thread{[this] {
    semaphore->wait();
    signalled = true;
  }};
  // The signal has to come before join(), which would otherwise block for good when a test fails
  // before the plug-in signals. An extra signal does no harm.
  ~SignalWatch() {
    semaphore->signal();  // releases the thread when nothing did
    thread.join();
  }
};

TEST_F(TunnelChannelTest, StopAndExitHelperSignalsOnTheReplyOrAfterTenSeconds) {
  SignalWatch live;
  plugin_->stopAndExitHelper(live.semaphore);
  ASSERT_TRUE(waitFor([&] { return live.signalled.load(); }));
  EXPECT_EQ(helper_->count("exitHelper"), 1);

  helper_->setSilent("exitHelper");
  SignalWatch silent;
  plugin_->stopAndExitHelper(silent.semaphore);
  ASSERT_TRUE(waitCalls("exitHelper", 2));
  advance(9999ms);
  // Spends 50 ms of real time with a condition that stays false, so that a signal sent too early
  // could reach the watching thread before the check.
  waitFor([] { return false; }, 50);
  EXPECT_FALSE(silent.signalled);
  // Completes 10 s of virtual time, after which the waiter is released although the helper did not
  // reply.
  advance(1ms);
  ASSERT_TRUE(waitFor([&] { return silent.signalled.load(); }));
  EXPECT_FALSE(plugin_->vpnOn());
}

}  // namespace

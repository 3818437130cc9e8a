// The helper link against the scriptable fake helper: the readiness queue, its time-outs and
// refusals, the resync of kept settings, invalidation, reconnection after an interruption with
// the notice, attempt generations, installation when the helper file is missing, and the
// version check with the reinstall of an outdated helper.

#include "host_fixture.h"

#include "platform/codesign/signature.h"
#include "test_env.h"

#include <QFile>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

// Node settings shared by the tests. The plugin keeps them once set_hive arrives, so the same
// values can go out twice: once in the resync after readiness and once for the queued call itself.
const platform::MethodArguments kHive{{"ip", "192.0.2.10"}, {"port", "443"}, {"hive", "h1"}};
const platform::MethodArguments kToken{
    {"app", "plenvik"}, {"uid", "7"}, {"token", "t0k"}, {"device", "d1"}, {"version", "1.0.0"}};

class HelperLinkTest : public HostTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null helper_.
    ASSERT_TRUE(helper_);
    makePlugin();
  }
  // Switches the tunnel on through a ready helper.
  void switchOn() {
    // A failed ASSERT in here returns from switchOn alone; the test body that called it still runs
    // on.
    ASSERT_TRUE(waitAnswered(call("set_hive", kHive)));
    ASSERT_TRUE(waitAnswered(call("set_token", kToken)));
    Call on = call("on", {{"tlsMode", "5"}, {"dnsMode", "2"}, {"dnsServer", "192.0.2.53"}});
    ASSERT_TRUE(waitAnswered(on));
    ASSERT_EQ(on.value().toString(), "0");
    ASSERT_TRUE(plugin_->vpnOn());
    settle();
    // The calls made so far (readiness, setters, iosOn) are dropped, so an iosOn recorded later
    // must come from a reconnect.
    helper_->clearCalls();
  }
  // Returns while the new attempt is under way. Script the helper (setSilent, setAccessGranted)
  // before calling this, since the attempt may reach access at once.
  void interruptAndWaitForTheReconnect() {
    helper_->interrupt();
    ASSERT_TRUE(waitFor([&] { return plugin_->reconnectInProgress(); }));
  }
  // Cuts the list after the first setForce: access, tunnelInit, setToken, setHive, setForce, iosOn
  // gives just iosOn. This suits tests that keep no split rules; with kept rules the resync sends
  // setSplitRules after setForce, and it would stay in the result.
  std::vector<std::string> afterResync(const std::vector<std::string>& selectors) {
    // The selectors after the readiness calls.
    auto it = std::find(selectors.begin(), selectors.end(), "setForce");
    // Without a setForce the whole list comes back, so a comparison that fails shows what was
    // really sent.
    return it == selectors.end() ? selectors : std::vector<std::string>(it + 1, selectors.end());
  }
};

TEST_F(HelperLinkTest, SettersQueuedBeforeReadinessGoOutInArrivalOrderAfterIt) {
  // Holding tunnelInit keeps readiness open while the three setters arrive, so they have to queue.
  helper_->setSilent("tunnelInit");
  Call hive = call("set_hive", kHive);
  Call token = call("set_token", kToken);
  Call rules = call("set_split_rules", {{"cidrBlacklist", "198.51.100.0/24"}});
  ASSERT_TRUE(waitCalls("tunnelInit", 1));
  // Gives a second attempt the chance to show itself before the calls are counted.
  settle();
  EXPECT_EQ(helper_->count("access"), 1) << "one attempt for all three";
  EXPECT_EQ(plugin_->pendingCompletionCount(), 3u);
  helper_->release("tunnelInit");
  for (const Call* c : {&hive, &token, &rules}) ASSERT_TRUE(waitAnswered(*c));
  for (const Call* c : {&hive, &token, &rules}) EXPECT_FALSE(c->value().isValid());
  // After access and tunnelInit come two groups. The first setToken, setHive, setForce and
  // setSplitRules are the resync of the kept settings in its own fixed order; the last three are
  // the queued callers in the order they arrived. The settings are therefore kept on arrival,
  // before the helper has seen them.
  EXPECT_EQ(helper_->selectors(),
            (std::vector<std::string>{"access", "tunnelInit", "setToken", "setHive", "setForce",
                                      "setSplitRules", "setHive", "setToken", "setSplitRules"}));
}

TEST_F(HelperLinkTest,
       ReadinessThatNeverFinishesFailsEveryQueuedCallerAtTwelveSecondsAndTheNextCommandTriesAgain) {
  helper_->setSilent("tunnelInit");
  Call hive = call("set_hive", kHive);
  Call on = call("on");
  ASSERT_TRUE(waitCalls("tunnelInit", 1));
  advance(12s);
  ASSERT_TRUE(waitAnswered(on));
  ASSERT_TRUE(waitAnswered(hive));
  // The same readiness failure reaches the two callers differently: "on" reports a code, while the
  // setter gets an empty reply.
  EXPECT_EQ(on.value().toString(), "1000");
  EXPECT_FALSE(hive.value().isValid()) << "a readiness failure answers a setter with nothing";
  EXPECT_FALSE(plugin_->helperInitializing());
  EXPECT_EQ(plugin_->pendingCompletionCount(), 0u);
  Call again = call("set_force_routing", {{"state", "off"}});
  ASSERT_TRUE(waitCalls("access", 2)) << "a new attempt";
  // 12 s and 3 s make the 15 s at which a setter's own time-out falls due. It must find the call
  // answered and add no second reply.
  advance(3s);
  EXPECT_EQ(hive.replies->size(), 1u);
}

TEST_F(HelperLinkTest, ARefusedAccessFailsTheQueueWithTwoThousandAtOnce) {
  helper_->setAccessGranted(false);
  Call on = call("on");
  ASSERT_TRUE(waitAnswered(on));
  EXPECT_EQ(on.value().toString(), "2000");
  advance(15s);
  EXPECT_EQ(on.replies->size(), 1u) << "the 12 s timer and the own time-out find the call answered";
  // access comes before tunnelInit, and its refusal ends the attempt there.
  EXPECT_EQ(helper_->count("tunnelInit"), 0);
}

TEST_F(HelperLinkTest,
       AResyncCallThatNeverRepliesHoldsTheQueueForTenSecondsAndACallerAfterReadinessRunsFirst) {
  helper_->setSilent("setForce");
  Call queued = call("set_hive", kHive);
  ASSERT_TRUE(waitCalls("setForce", 1));
  // Readiness is reached before the resync is finished: setForce is still unanswered here. That
  // gap is what lets a later caller overtake the queue.
  ASSERT_TRUE(waitFor([&] { return plugin_->helperReady(); }));
  // Arrives after readiness, before the queue is released: runs at once.
  Call late = call("set_token", kToken);
  ASSERT_TRUE(waitAnswered(late));
  EXPECT_FALSE(queued.answered());
  // 9999 ms and then 1 ms pin the limit to exactly 10 s. No virtual time has passed before, so the
  // count starts at the resync.
  advance(9999ms);
  EXPECT_FALSE(queued.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(queued));
  // The resync sent the kept node (and no credentials, none were kept), then the late caller
  // ran ahead of the queued one.
  EXPECT_EQ(helper_->selectors(), (std::vector<std::string>{"access", "tunnelInit", "setHive",
                                                            "setForce", "setToken", "setHive"}));
}

TEST_F(HelperLinkTest, InvalidationDropsTheLinkAndTheQueueWhoseCallersAnswerByTheirOwnTimeOuts) {
  // The helper refuses this caller: the connection is invalidated.
  helper_->setRefusing(true);
  Call first = call("set_hive", kHive);     // its proxy carries the readiness calls
  // The order of the two calls matters: the first one opens the link and gets the connection error
  // through its proxy, the second has nothing but its place in the queue.
  Call queued = call("set_token", kToken);  // only waits in the queue
  ASSERT_TRUE(waitAnswered(first));
  EXPECT_EQ(first.reply().code, "xpc_connection_error");
  ASSERT_TRUE(waitFor([&] { return !plugin_->hasConnection(); }));
  // Zero here means the queue was emptied without calling its callers, which the next steps prove:
  // the queued setter stays unanswered until 15 s.
  EXPECT_EQ(plugin_->pendingCompletionCount(), 0u);
  advance(14s);
  EXPECT_FALSE(queued.answered()) << "a dropped caller is never called";
  advance(1s);
  ASSERT_TRUE(waitAnswered(queued));
  EXPECT_FALSE(queued.value().isValid()) << "its own time-out answers";
  EXPECT_FALSE(plugin_->hasConnection()) << "nothing reconnects by itself";
  EXPECT_FALSE(plugin_->reconnectInProgress());
  // The next command connects anew.
  helper_->setRefusing(false);
  Call next = call("set_force_routing", {{"state", "off"}});
  ASSERT_TRUE(waitAnswered(next));
  EXPECT_TRUE(plugin_->hasConnection());
  EXPECT_TRUE(plugin_->helperReady());
}

TEST_F(HelperLinkTest, AnInterruptionWhileOnReconnectsAndSwitchesOnAgainWithoutANotice) {
  switchOn();
  helper_->setSilent("access");
  interruptAndWaitForTheReconnect();
  // The attempt has to be under way before time moves, so that the 11 s are counted within it.
  ASSERT_TRUE(waitCalls("access", 1));
  advance(11s);  // the helper takes its time, within readiness's 12 s
  helper_->release("access");
  ASSERT_TRUE(waitCalls("iosOn", 1));
  ASSERT_TRUE(waitFor([&] { return !plugin_->reconnectInProgress(); }));
  // The reconnect repeats iosOn with the values given to "on" in switchOn. The last argument,
  // useProxy, was not given there and goes out as false.
  EXPECT_EQ(helper_->calls().back().arguments,
            Json::array({corePath_, "5", "2", "192.0.2.53", false}));
  EXPECT_EQ(afterResync(helper_->selectors()), (std::vector<std::string>{"iosOn"}));
  // 11 s and 5 s pass the 12 s limit of readiness. A timer left over from the finished attempt
  // would post its notice here.
  advance(5s);
  EXPECT_TRUE(notices_->requests().isEmpty());
  EXPECT_EQ(helperUnavailableCallbacks(), 0);
}

TEST_F(HelperLinkTest, AFailedReconnectWhileOnPostsOneNoticeAndOneCallBack) {
  switchOn();
  helper_->setAccessGranted(false);
  interruptAndWaitForTheReconnect();
  ASSERT_TRUE(waitFor([&] { return !plugin_->reconnectInProgress(); }));
  // The call back travels over the channel, so it may arrive after reconnectInProgress() has
  // turned false and needs a wait of its own.
  ASSERT_TRUE(waitFor([&] { return helperUnavailableCallbacks() == 1; }));
  ASSERT_EQ(notices_->requests().size(), 1);
  EXPECT_EQ(notices_->requests()[0].identifier, "vpn_helper_unavailable");
  EXPECT_FALSE(notices_->requests()[0].title.isEmpty());
  // Passes both the 12 s limit of readiness and the reconnect's 30 s; neither may report the same
  // failure again.
  advance(30s);
  EXPECT_EQ(notices_->requests().size(), 1);
  EXPECT_EQ(helperUnavailableCallbacks(), 1);
}

TEST_F(HelperLinkTest, AReconnectThatDoesNotFinishInTimeNoticesOnceAndDoesNotSwitchOnLater) {
  switchOn();
  helper_->setSilent("access");
  interruptAndWaitForTheReconnect();
  ASSERT_TRUE(waitCalls("access", 1));
  advance(11999ms);
  EXPECT_EQ(helperUnavailableCallbacks(), 0);
  advance(1ms);  // readiness gives up at 12 s, before the reconnect's own 30 s
  ASSERT_TRUE(waitFor([&] { return helperUnavailableCallbacks() == 1; }));
  EXPECT_EQ(notices_->requests().size(), 1);
  EXPECT_FALSE(plugin_->reconnectInProgress());
  // 12 s and 20 s make 32 s, past the reconnect's own limit.
  advance(20s);
  EXPECT_EQ(notices_->requests().size(), 1) << "the 30 s mark finds the attempt finished";
  // The helper's answer comes after the attempt was given up. Acting on it would switch the tunnel
  // on when the user has already been told that the helper is unavailable.
  helper_->release("access");
  settle();
  EXPECT_EQ(helper_->count("iosOn"), 0);
}

TEST_F(HelperLinkTest, AnInterruptionWhileOffRestoresReadinessSendsNothingAndNeverNotices) {
  // A setter is enough to make the helper ready while the tunnel stays off.
  ASSERT_TRUE(waitAnswered(call("set_force_routing", {{"state", "off"}})));
  settle();
  helper_->clearCalls();
  interruptAndWaitForTheReconnect();
  ASSERT_TRUE(waitFor([&] { return !plugin_->reconnectInProgress(); }));
  EXPECT_TRUE(plugin_->helperReady());
  EXPECT_EQ(helper_->count("iosOn"), 0);
  // A failing reconnect while off: no notice either.
  helper_->setAccessGranted(false);
  // The refusal is set before the interruption, so this second reconnect fails where the first one
  // succeeded.
  interruptAndWaitForTheReconnect();
  ASSERT_TRUE(waitFor([&] { return !plugin_->reconnectInProgress(); }));
  advance(30s);
  EXPECT_TRUE(notices_->requests().isEmpty());
  EXPECT_EQ(helperUnavailableCallbacks(), 0);
}

TEST_F(HelperLinkTest, ASecondInterruptionDuringAReconnectEndsItOnceAndOneAttemptRunsAtATime) {
  switchOn();
  helper_->setSilent("access");
  interruptAndWaitForTheReconnect();
  ASSERT_TRUE(waitCalls("access", 1));
  // The second interruption fails the attempt's call in flight: the attempt ends (one notice),
  // and exactly one new attempt follows.
  helper_->interrupt();
  ASSERT_TRUE(waitCalls("access", 2));
  ASSERT_TRUE(waitFor([&] { return helperUnavailableCallbacks() == 1; }));
  // The condition is never true, so this simply processes events for 100 ms of real time, in which
  // a surplus third attempt would appear.
  waitFor([] { return false; }, 100);
  EXPECT_EQ(helper_->count("access"), 2);
  // access is still silent, so the second attempt is left hanging and its outcome has not been
  // reported: the one notice belongs to the first.
  EXPECT_TRUE(plugin_->reconnectInProgress());
  EXPECT_EQ(notices_->requests().size(), 1);
}

TEST_F(HelperLinkTest, OutcomesOfAnAbandonedAttemptDoNotActOnTheNextOne) {
  // Attempt A: access answered, tunnelInit held; then a link reset abandons it.
  helper_->setSilent("tunnelInit");
  Call first = call("set_hive", kHive);
  ASSERT_TRUE(waitCalls("tunnelInit", 1));
  // Attempt A began at 0 s and B begins at 6 s. A's limit thus falls at 12 s and B's at 18 s,
  // which lets the steps below tell the two timers apart.
  advance(6s);
  helper_->interrupt();  // reconnect: attempt B starts on the same connection
  ASSERT_TRUE(waitCalls("tunnelInit", 2));
  Call second = call("set_token", kToken);
  settle();
  EXPECT_EQ(plugin_->pendingCompletionCount(), 2u);  // B's own ready callback and the new caller
  // A's 12 s mark passes: B's queue is untouched.
  advance(6s);
  EXPECT_FALSE(second.answered());
  EXPECT_EQ(plugin_->pendingCompletionCount(), 2u);
  EXPECT_TRUE(plugin_->helperInitializing());
  // B's own 12 s fail it.
  advance(6s);
  // This is the 18 s mark. The second setter came in at 6 s, so its own 15 s are not over and the
  // answer comes from B's failure.
  ASSERT_TRUE(waitAnswered(second));
  EXPECT_EQ(plugin_->pendingCompletionCount(), 0u);
  // 23 s after the first setter was called. The check is that it gets an answer, whichever way the
  // answer came.
  advance(5s);
  ASSERT_TRUE(waitAnswered(first));
}

TEST_F(HelperLinkTest, AMissingHelperIsInstalledWhenTheUserCancelsTheSetterGetsTheInstallerError) {
  // scriptInstaller() deletes the helper file put there by the fixture, so the setter has to
  // install first. 126 is the status pkexec gives when the authentication dialog is dismissed.
  scriptInstaller(126);
  Call c = call("set_hive", kHive);
  ASSERT_TRUE(waitAnswered(c));
  ASSERT_TRUE(c.reply().isError());
  EXPECT_EQ(c.reply().code, "xpc_connection_error");
  EXPECT_EQ(c.reply().message,
            "Helper installation error. Unable to get a valid loading authorization reference to "
            "load Helper daemon");
  advance(15s);
  EXPECT_EQ(c.replies->size(), 1u) << "no time-out answer follows";
  ASSERT_EQ(pkexecLog().size(), 1u);
  EXPECT_EQ(pkexecLog()[0], Json::array({PLENVIK_TEST_INSTALL_TOOL}))
      << "the tool gets no arguments";
  // access on a failed installation: "1000" at once.
  Call access = call("access");
  ASSERT_TRUE(waitAnswered(access));
  EXPECT_EQ(access.value().toString(), "1000");
  advance(5s);
  EXPECT_EQ(access.replies->size(), 1u) << "no time-out answer follows";
}

TEST_F(HelperLinkTest, VersionCheckReinstallsAnOlderHelperAndReconnects) {
  // The fake reports build "12" unless told otherwise; "11" makes it the older one.
  helper_->setBuild("11");
  scriptInstaller(0);
  // Must come after scriptInstaller(), which deletes this file. With the file present, the first
  // connection needs no installation and the one pkexec run comes from the version check.
  writeFile(path("installed/com.plenvik424.mac.helper"), "installed");  // present, but older
  Call access = call("access");
  ASSERT_TRUE(waitAnswered(access));
  EXPECT_EQ(access.value().toString(), "0");
  ASSERT_TRUE(waitFor([&] { return pkexecLog().size() == 1; }));
  ASSERT_TRUE(waitCalls("access", 2))
      << "after the reinstall the link reconnects and makes the helper ready";
  // The fake still reports "11" after the reinstall, and the result of the check is kept. Checking
  // again on each reconnect would lead to reinstalling without end.
  EXPECT_EQ(plugin_->hasUpdate(), std::optional<bool>(true));
  EXPECT_EQ(helper_->count("getVersion"), 1) << "checked once in the run";
}

TEST_F(HelperLinkTest, AFailedReinstallLeavesTheOldHelperAndTheNextAccessChecksAgain) {
  helper_->setBuild("11");
  scriptInstaller(127);
  writeFile(path("installed/com.plenvik424.mac.helper"), "installed");
  ASSERT_TRUE(waitAnswered(call("access")));
  ASSERT_TRUE(waitFor([&] { return pkexecLog().size() == 1; }));
  // A failed reinstall puts the result back to unknown. A kept result would stop the next access
  // from checking.
  ASSERT_TRUE(waitFor([&] { return !plugin_->hasUpdate().has_value(); })) << "unknown again";
  EXPECT_TRUE(plugin_->hasConnection()) << "the old helper stays in use";
  ASSERT_TRUE(waitAnswered(call("access")));
  // The second getVersion is the difference from a successful reinstall, after which the count
  // stays at one.
  ASSERT_TRUE(waitCalls("getVersion", 2));
}

}  // namespace

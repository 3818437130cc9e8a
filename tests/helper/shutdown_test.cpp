// The two ways the helper ends: the application asks it to exit, or the application ends.

#include "helper_fixture.h"
#include "helper_log.h"
#include "test_env.h"

#include "platform/dispatch/dispatch.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace helpertest;
using helper::ZELTHelper;
using ::testing::ElementsAre;

namespace {

// Drives the helper object directly, with a recording tunnel core and a virtual clock, so that
// delays of half a second and five seconds are checked to the millisecond without waiting. The
// callback given to create only counts, where a real one would end the process. Most tests start a
// tunnel, ask for the end through exitHelperWithCompletion, handleAppTermination or both, and then
// read which core entry points were called and in what order. The last test blocks the core's stop
// call to reach the time limit.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::setLogSink(log.sink());
    watcher = std::make_shared<helper::TerminationWatcher>();
    helper = ZELTHelper::create(sandbox.config(), watcher, [this] { ++exits; });
    // An empty synchronous block: work that create has put on the DNS queue gets done before the
    // test begins.
    helper->dnsQueue().sync([] {});
  }
  // The sink belongs to log, a member that goes away with this test.
  void TearDown() override { helper::setLogSink(nullptr); }

  void startTunnel() {
    helper->tunnelInit(sandbox.corePath(), "", "", "", "", "", [] {});
    // Time moves only here, so timers due within these six seconds run before iosOn is called.
    clock.advance(std::chrono::seconds(6));
    helper->iosOn(sandbox.corePath(), "31", "1", "", false, [] {});
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& c : sandbox.coreCallNames()) n += c == name;
    return n;
  }

  // Declared first, so it exists before the sandbox and the helper are made and outlives both.
  platform::dispatch::VirtualClock clock;
  Sandbox sandbox;
  Recorder log;
  std::shared_ptr<helper::TerminationWatcher> watcher;
  std::atomic<int> exits{0};
  std::shared_ptr<ZELTHelper> helper;
};

TEST_F(ShutdownTest, ExitStopsTheCoreClosesItRepliesAndEndsHalfASecondLater) {
  startTunnel();
  int replies = 0;
  helper->exitHelperWithCompletion([&] { ++replies; });
  // The reply is there before the clock has moved: only the end of the process is delayed, which
  // leaves the reply time to get out.
  EXPECT_EQ(replies, 1);
  EXPECT_THAT(sandbox.coreCallNames(), ::testing::IsSupersetOf({"TunnelOff", "TunnelClose"}));
  EXPECT_EQ(sandbox.coreCallNames().back(), "TunnelClose");
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(exits.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(ShutdownTest, ExitWithoutCoreStillRepliesAndEnds) {
  int replies = 0;
  helper->exitHelperWithCompletion([&] { ++replies; });
  EXPECT_EQ(replies, 1);
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(sandbox.coreCalls().empty());
}

// Three requests to end, one by termination and two by call, must give one stop, one close and one
// exit, yet two replies.
TEST_F(ShutdownTest, BothPathsRunOnceBetweenThem) {
  startTunnel();
  helper->handleAppTermination("com.example.other");
  EXPECT_EQ(count("TunnelOff"), 0) << "another application's end is ignored";
  helper->handleAppTermination("com.plenvik424.mac");
  int replies = 0;
  helper->exitHelperWithCompletion([&] { ++replies; });
  helper->exitHelperWithCompletion([&] { ++replies; });
  EXPECT_EQ(replies, 2) << "every call is answered";
  EXPECT_EQ(count("TunnelOff"), 1);
  EXPECT_EQ(count("TunnelClose"), 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(ShutdownTest, EntryPointsAreNotCalledAfterTheLibraryIsClosed) {
  startTunnel();
  helper->exitHelperWithCompletion([] {});
  sandbox.clearCoreCalls();
  // Starts as true, and version below starts as "x", so a completion that never ran would fail the
  // checks.
  bool ok = true;
  helper->access(sandbox.corePath(), [&](bool o, std::string, std::string) { ok = o; });
  EXPECT_FALSE(ok);
  helper->setToken(sandbox.corePath(), "a", "b", "c", "d", "e", [] {});
  helper->iosOn(sandbox.corePath(), "1", "2", "3", false, [] {});
  std::optional<std::string> version = "x";
  helper->getTunnelVersion(sandbox.corePath(), [&](std::optional<std::string> v) { version = v; });
  EXPECT_FALSE(version);
  EXPECT_TRUE(sandbox.coreCalls().empty());
}

TEST_F(ShutdownTest, HungStopDoesNotHoldTheShutdownBeyondFiveSeconds) {
  startTunnel();
  // RTLD_NOLOAD succeeds only if the library is already loaded, so this is the helper's own copy
  // with the same recording state. The extra reference also keeps the library mapped after the
  // helper closes it, so release stays callable until the dlclose at the end.
  void* core = dlopen(sandbox.corePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(core, nullptr);
  auto hold = reinterpret_cast<void (*)(const char*)>(dlsym(core, "RecordingCoreHold"));
  auto release = reinterpret_cast<void (*)()>(dlsym(core, "RecordingCoreRelease"));
  hold("TunnelOff");
  std::atomic<bool> replied{false};
  // On a thread of its own, since the call does not return while the stop hangs.
  std::thread exit([&] { helper->exitHelperWithCompletion([&] { replied = true; }); });
  // Both conditions are needed: if the clock moved before the time limit's timer was set, the
  // limit would count from a later moment and the reply would not come at 5000 ms.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return count("TunnelOff") == 1 && clock.pendingTimers() >= 1; }));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(replied.load());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::waitFor([&] { return replied.load(); }));
  exit.join();
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_THAT(log.lines, ::testing::Contains("The tunnel core did not stop within 5 s"));
  // The stuck call finishes later; the library is closed only then, never under it.
  release();
  ASSERT_TRUE(testsupport::waitFor([&] { return count("TunnelClose") == 1; }));
  dlclose(core);
}

}  // namespace

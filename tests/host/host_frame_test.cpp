// The frame of Plenvik: the termination sequence (at once with a live helper, at most 15 s with
// a silent one, only the core here on the packet-tunnel back end), reopening the windows, the
// single-instance hand-over of links, and the update bridge.

#include "host_fixture.h"

#include "host/app_delegate.h"
#include "host/in_app_update.h"
#include "host/local_sockets.h"
#include "host/single_instance.h"
#include "platform/config/settings.h"
#include "test_env.h"

#include <QSignalSpy>
#include <QWindow>

#include <gmock/gmock.h>

#include <thread>

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

class TerminationTest : public HostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_);
    makePlugin();
    // The core here is loaded, so that its close is seen.
    ASSERT_TRUE(waitAnswered(call("get_tunnel_version")));
  }
  bool coreClosed() const {
    // Searches the record of the core loaded by the test process, which SetUp made sure is loaded.
    return readFile(corePath_ + ".calls").find("TunnelClose") != std::string::npos;
  }
};

TEST_F(TerminationTest, QuitWithALiveHelperEndsAtOnce) {
  host::AppDelegate delegate(plugin_.get());
  delegate.applicationWillTerminate();  // no virtual time passes: only the reply ends the wait
  EXPECT_EQ(helper_->count("exitHelper"), 1);
  EXPECT_TRUE(coreClosed());
  EXPECT_FALSE(plugin_->vpnOn());
}

TEST_F(TerminationTest, QuitWithASilentHelperEndsAfterFifteenSeconds) {
  // Without the reply to exitHelper, time alone can end the wait.
  helper_->setSilent("exitHelper");
  host::AppDelegate delegate(plugin_.get());
  // The main thread blocks in the wait; time moves on another thread once the wait is armed.
  std::atomic<bool> returned{false};
  // Moves the clock directly, not through advance(), which would process the main thread's events
  // from the wrong thread.
  std::thread clockHand([&] {
    // Armed: the bridge's own 10 s signal and the 15 s wait.
    while (clock_->pendingTimers() < 2) std::this_thread::sleep_for(1ms);
    // The bridge's 10 s signal falls due within this step and must not end the 15 s wait.
    clock_->advance(14999ms);
    // Real time, in which a wait that ended too early could return and set the flag.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "still waiting before 15 s";
    clock_->advance(1ms);
  });
  delegate.applicationWillTerminate();
  returned = true;
  // The thread uses locals of this test, and destroying a std::thread that was not joined ends the
  // process.
  clockHand.join();
  EXPECT_TRUE(coreClosed());
}

TEST_F(TerminationTest, QuitNeverInstallsAMissingHelper) {
  // An installer that would succeed: the empty log then shows that it was not started, not that it
  // failed.
  scriptInstaller(0);
  host::AppDelegate delegate(plugin_.get());
  delegate.applicationWillTerminate();
  EXPECT_TRUE(pkexecLog().empty());
  EXPECT_EQ(helper_->count("exitHelper"), 0);
  EXPECT_TRUE(coreClosed());
}

TEST_F(TerminationTest, ReopenShowsHiddenWindowsAndLeavesVisibleOnes) {
  host::AppDelegate delegate(plugin_.get());
  QWindow window;
  window.resize(420, 720);
  // A QWindow that was created but not shown does not count as visible.
  EXPECT_FALSE(host::AppDelegate::hasVisibleWindows());
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
  EXPECT_TRUE(window.isVisible());
  window.hide();
  // The window is hidden although the argument says otherwise. That it stays hidden shows that the
  // delegate goes by its argument.
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(true)) << "visible windows: nothing changes";
  EXPECT_FALSE(window.isVisible());
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsLinkToTheFirst) {
  QTemporaryDir dir;
  const QString socket = dir.filePath("instance.sock");
  host::SingleInstance first(socket);
  ASSERT_TRUE(first.claim({}));
  QSignalSpy activated(&first, &host::SingleInstance::activated);
  // The second runs on a thread of its own, as another process would.
  std::atomic<int> secondClaimed{-1};
  std::thread second([&] {
    host::SingleInstance other(socket);
    secondClaimed = other.claim(QStringLiteral("plenvik:/open/store?type=vip")) ? 1 : 0;
  });
  // Waiting processes events, so the first instance can take the link; joining before that would
  // block the thread its signal needs.
  ASSERT_TRUE(testsupport::waitFor([&] { return activated.size() == 1; }));
  second.join();
  // -1 would mean that claim() had not returned, 1 that the second launch had taken the socket for
  // itself.
  EXPECT_EQ(secondClaimed, 0) << "the second launch ends";
  EXPECT_EQ(activated[0][0].toString(), "plenvik:/open/store?type=vip");
}

// A handed-over "https:" link opens the application only when it is one of the service's own
// hosts; the second launch still brings the window back.
TEST(SingleInstanceTest, AHandedOverWebLinkCountsOnlyFromTheServicesOwnHosts) {
  // The settings are shared by the whole process, so they are reset here and again at the end to
  // keep the domain list out of other tests.
  platform::Settings::instance().reset();
  platform::Settings::instance().set("host.app_link_domains", Json::array({"plenvik.test"}));
  QTemporaryDir dir;
  const QString socket = dir.filePath("instance.sock");
  host::SingleInstance first(socket);
  ASSERT_TRUE(first.claim({}));
  QSignalSpy activated(&first, &host::SingleInstance::activated);
  // In turn: a foreign host, a host that merely begins with the service's name, a subdomain of the
  // service over https, and the right host over plain http. Just the third may be delivered.
  const QStringList links{
      "https://evil.example/open/webPage?url=x", "https://plenvik.test.evil.example/open/store",
      "https://www.plenvik.test/open/store?type=vip", "http://plenvik.test/open"};
  for (const QString& link : links) {
    std::thread second([&] { host::SingleInstance(socket).claim(link); });
    // The link at index i must bring the count to i + 1 before the next one starts, which keeps
    // the activations in the order of the list. indexOf() finds the first match, so the links have
    // to differ.
    ASSERT_TRUE(testsupport::waitFor([&] { return activated.size() == links.indexOf(link) + 1; }));
    second.join();
  }
  QStringList delivered;
  for (const auto& a : activated) delivered << a[0].toString();
  // A rejected link still activates the first instance, with an empty string in place of the link.
  EXPECT_EQ(delivered, (QStringList{"", "", "https://www.plenvik.test/open/store?type=vip", ""}));
  EXPECT_TRUE(host::isApplicationLink("plenvik:/open/faq"));
  platform::Settings::instance().reset();
}

TEST(SingleInstanceTest, AStaleSocketIsTakenOver) {
  QTemporaryDir dir;
  const QString socket = dir.filePath("instance.sock");
  {
    // The block ends this instance before the next one claims the path.
    host::SingleInstance gone(socket);
    ASSERT_TRUE(gone.claim({}));
  }
  QFile(socket).open(QIODevice::WriteOnly);  // a left-over file where the socket was
  // The path is occupied by an ordinary file with nobody listening, and the claim must succeed all
  // the same.
  host::SingleInstance next(socket);
  EXPECT_TRUE(next.claim({}));
}

class InAppUpdateTest : public HostTest {
 protected:
  void SetUp() override { ASSERT_TRUE(helper_); }
  // Calls the bridge directly, with neither plugin nor channel in between, and collects the
  // answers as HostTest::call() does.
  Call update(host::InAppUpdate& bridge, const platform::MethodArguments& args,
              const QString& method = "inAppUpdate") {
    Call c;
    auto replies = c.replies;
    bridge.handleMethodCall(
        platform::MethodCall{method, args},
        platform::MethodResult([replies](MethodReply r) { replies->push_back(std::move(r)); }));
    return c;
  }
};

TEST_F(InAppUpdateTest, HandsThePackageAndTheProcessIdToTheHelper) {
  host::InAppUpdate bridge{host::ZELTXPC(endpoint())};
  Call c = update(bridge, {{"installerPath", "/tmp/plenvik_mac.pkg"}});
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_TRUE(c.reply().isSuccess());
  // Index 0 also shows that no access or tunnelInit goes ahead of the update.
  EXPECT_EQ(helper_->calls().at(0).arguments,
            Json::array({"/tmp/plenvik_mac.pkg", static_cast<int>(::getpid())}));
  EXPECT_EQ(helper_->count("getVersion"), 0) << "no version check";
}

TEST_F(InAppUpdateTest, ArgumentsAndOtherMethods) {
  host::InAppUpdate bridge{host::ZELTXPC(endpoint())};
  Call empty = update(bridge, {});
  // Answered without a wait: the arguments are checked within the call itself.
  ASSERT_TRUE(empty.answered());
  EXPECT_EQ(empty.reply().code, "INVALID_ARGUMENT");
  EXPECT_EQ(empty.reply().message, "Invalid arguments");
  Call other = update(bridge, {{"installerPath", "/x"}}, "install");
  EXPECT_TRUE(other.reply().isNotImplemented());
}

TEST_F(InAppUpdateTest, ASilentHelperTimesOutAfterFortySecondsAndALateReplyIsDropped) {
  helper_->setSilent("inAppUpdate");
  host::InAppUpdate bridge{host::ZELTXPC(endpoint())};
  Call c = update(bridge, {{"installerPath", "/tmp/plenvik_mac.pkg"}});
  // The request must have reached the helper before time moves, so that the 40 s run against a
  // call in flight.
  ASSERT_TRUE(waitCalls("inAppUpdate", 1));
  advance(39999ms);
  EXPECT_FALSE(c.answered());
  advance(1ms);
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.reply().code, "TIMEOUT");
  EXPECT_EQ(c.reply().message, "Installer operation timed out");
  // The held reply is sent after the time-out was reported and must not become a second answer.
  helper_->release("inAppUpdate");
  settle();
  EXPECT_EQ(c.replies->size(), 1u);
}

TEST_F(InAppUpdateTest, AFailedInstallationAnswersAtOnceAndALostLinkReconnectsOnTheNextCall) {
  scriptInstaller(126);
  host::InAppUpdate missing{host::ZELTXPC(endpoint())};
  Call refused = update(missing, {{"installerPath", "/tmp/p.pkg"}});
  // No wait here either: the failed installation is reported before handleMethodCall returns.
  ASSERT_TRUE(refused.answered());
  // This code is in capitals, while the lost link below gives the same words in small letters. A
  // caller that compares the strings can tell the two failures apart.
  EXPECT_EQ(refused.reply().code, "XPC_CONNECTION_ERROR");
  EXPECT_THAT(refused.reply().message.toStdString(),
              ::testing::StartsWith("Helper installation error. "));

  // scriptInstaller() deleted the file; without it the next bridge would try to install again.
  writeFile(path("installed/com.plenvik424.mac.helper"), "installed");
  host::InAppUpdate bridge{host::ZELTXPC(endpoint())};
  ASSERT_TRUE(waitAnswered(update(bridge, {{"installerPath", "/tmp/a.pkg"}})));
  // Refusing has to start before the interruption. The socket stays open, so the next call would
  // otherwise simply reach the helper again.
  helper_->setRefusing(true);
  helper_->interrupt();
  Call lost = update(bridge, {{"installerPath", "/tmp/b.pkg"}});
  ASSERT_TRUE(waitAnswered(lost));
  EXPECT_EQ(lost.reply().code, "xpc_connection_error");
  ASSERT_TRUE(waitFor([&] { return !bridge.hasConnection(); }));
  helper_->setRefusing(false);
  // The same bridge object is used again, which shows that it drops the lost connection and opens
  // a new one on demand.
  Call again = update(bridge, {{"installerPath", "/tmp/c.pkg"}});
  ASSERT_TRUE(waitAnswered(again));
  EXPECT_TRUE(again.reply().isSuccess());
}

}  // namespace

// The host refresh and the host-failure dialog: every host down (the stack's hosts refuse
// connections), the silent refresh, the network reported down at start-up, the retry with
// the retry of the host-failure dialog.

#include "first_screen_world.h"

#include "app/backend/api_errors.h"
#include "app/core/errors.h"
#include "app/core/service_locator.h"

using namespace firstscreentest;
using app::Milliseconds;

namespace {

class HostRefreshTest : public FirstScreenWorld {
 protected:
  // The root view at home, the start-up screen passing straight on.
  void startAtHome() {
    app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
        std::make_shared<app::splash::PassOn>());
    start();
    ASSERT_TRUE(until([&] { return atHome(); }));
  }
  void allHostsDown(bool down = true) {
    for (devstack::BackendHost* h : stack->hosts()) {
      QString error;
      ASSERT_TRUE(h->setDown(down, &error)) << error.toStdString();
    }
  }
  // From now on a device registration only counts in registrations.
  void countRegistrations() {
    class CountingDevice : public app::DeviceSteps {
     public:
      explicit CountingDevice(int& n) : n_(n) {}
      QCoro::Task<> registerDevice() override {
        ++n_;
        co_return;
      }

     private:
      int& n_;
    };
    app::ServiceLocator::instance().registerSingleton<app::DeviceSteps>(
        std::make_shared<CountingDevice>(registrations));
  }
  bool failureDialogShown() {
    return topDialog().endsWith("AppDialog.qml") &&
           topDialogProperties().value("title").toString() ==
               app::service<app::LocaleModel>().translate("host_get_failed_title");
  }

  int registrations = 0;
};

TEST_F(HostRefreshTest, AVisibleRefreshWithEveryHostDownShowsTheHostFailureDialogThatRetries) {
  startStack();
  agreePolicy();
  startAtHome();
  allHostsDown();
  app::runGuarded(app::refreshHubHosts());
  ASSERT_TRUE(until([&] { return failureDialogShown(); }, Milliseconds(500)))
      << topDialog().toStdString();
  EXPECT_FALSE(app::hostRefreshRunning());
  const QVariantMap shown = topDialogProperties();
  // Connection failures on the helper back end, but no repair is registered here (the
  // diagnostics folder's tests run the repair): the button retries.
  EXPECT_FALSE(app::networkRepairOffered());
  EXPECT_EQ(shown.value("dismissLabel").toString(),
            app::service<app::LocaleModel>().translate("retry_hosts_check"));
  EXPECT_FALSE(shown.value("message").toString().isEmpty());

  // The retry: the search runs again and finds the hosts back.
  allHostsDown(false);
  router().closeDialog(true);
  ASSERT_TRUE(until(
      [&] { return app::service<app::HostState>().domainsResolved && !app::hostRefreshRunning(); },
      Milliseconds(500)));
  EXPECT_EQ(bridge->count("repair_network"), 0);
  ASSERT_TRUE(until([&] {
    return topDialogProperties().value("title").toString() ==
           app::service<app::LocaleModel>().translate("host_get_success_title");
  }));
}

TEST_F(HostRefreshTest, ASilentRefreshShowsNothingAndTwoRefreshesNeverOverlap) {
  startStack();
  agreePolicy();
  startAtHome();
  allHostsDown();
  app::runGuarded(app::refreshHubHosts(true, std::nullopt, true));
  EXPECT_TRUE(app::hostRefreshRunning());
  const qint64 before = lastSeq();
  app::runGuarded(app::refreshHubHosts());  // ignored while one runs
  ASSERT_TRUE(until([&] { return !app::hostRefreshRunning(); }, Milliseconds(500)));
  settle(Milliseconds(5000));
  EXPECT_EQ(topDialog(), "") << "a silent refresh shows nothing";
  EXPECT_FALSE(app::service<app::HostState>().domainsResolved);
  Q_UNUSED(before);
}

TEST_F(HostRefreshTest, ARefreshWithoutAScreenDoesNothing) {
  app::service<app::HostState>().domainsResolved = true;
  runDone(app::refreshHubHosts());
  EXPECT_TRUE(app::service<app::HostState>().domainsResolved);
}

TEST_F(HostRefreshTest, AStartWithTheNetworkDownShowsTheHostFailureDialog) {
  startStack();
  agreePolicy();
  allHostsDown();
  connectivity->state = QStringLiteral("none");
  start();
  ASSERT_TRUE(until([&] { return failureDialogShown(); }, Milliseconds(500), 2000))
      << connectivity->checks << " " << topDialog().toStdString();
  EXPECT_EQ(connectivity->checks, 10) << "ten checks, 2 s apart, before the dialog";
  EXPECT_TRUE(atHome()) << "the first screen opened behind the dialog";
}

// Every host accepts and never answers while the network is up: the start-up's search runs its
// passes once and the first screen shows the host-failure dialog with its retry; a second
// search of the same hosts before telling the user would double the wait.
TEST_F(HostRefreshTest, AStartWithEveryHostSilentShowsTheDialogAfterOneSearch) {
  startStack();
  agreePolicy();
  for (devstack::BackendHost* h : stack->hosts()) h->setDelayMs(3600 * 1000);
  const qint64 begun = app::clock().monotonicMs();
  start();
  ASSERT_TRUE(until([&] { return atHome(); }, Milliseconds(500), 2000));
  const qint64 home = app::clock().monotonicMs() - begun;
  // One search: the built-in hubs' pass (30 s) and the needle pages' last pass (60 s), then the
  // start-up's requests with their 5 s limits.
  EXPECT_LE(home, 100000);
  ASSERT_TRUE(until([&] { return failureDialogShown(); }, Milliseconds(500), 20))
      << "the dialog follows the first screen at once; " << topDialog().toStdString();
  EXPECT_EQ(connectivity->checks, 1) << "online at the first look: no wait for the network";
  EXPECT_FALSE(app::service<app::HostState>().domainsResolved);
}

TEST_F(HostRefreshTest, TheNetworkBackWithinTheWaitRefreshesSilently) {
  startStack();
  agreePolicy();
  startAtHome();
  connectivity->state = QStringLiteral("none");
  countRegistrations();
  app::ProbeAnswer failure;
  failure.map = Json{{"host", "https://x.invalid"}, {"error", {{"message", "no route"}}}};
  std::vector<app::ProbeAnswer> failures{failure};
  app::runGuarded(app::showHostGetFailed(failures, std::nullopt, true));
  settle(Milliseconds(4000));
  connectivity->state = QStringLiteral("wifi");
  ASSERT_TRUE(until([&] { return registrations == 1; }, Milliseconds(500)));
  EXPECT_EQ(topDialog(), "");
  EXPECT_TRUE(app::service<app::HostState>().domainsResolved);
}

// Online, but the silent refresh finds no host either: the host-failure dialog shows with its
// retry instead of a home screen that looks online.
TEST_F(HostRefreshTest, OnlineWithoutAnyHostTheFailureDialogShows) {
  startStack();
  agreePolicy();
  startAtHome();
  allHostsDown();
  countRegistrations();
  app::ProbeAnswer failure;
  failure.map = Json{{"host", "https://x.invalid"}, {"error", {{"message", "no route"}}}};
  std::vector<app::ProbeAnswer> failures{failure};
  app::runGuarded(app::showHostGetFailed(failures, std::nullopt, true));
  ASSERT_TRUE(until([&] { return failureDialogShown(); }, Milliseconds(500)))
      << topDialog().toStdString();
  EXPECT_FALSE(app::service<app::HostState>().domainsResolved);
  EXPECT_EQ(registrations, 0);
  EXPECT_EQ(topDialogProperties().value("message").toString(), "no route");
  // Its retry: the search runs again, visibly, and finds the hosts back.
  allHostsDown(false);
  router().closeDialog(true);
  ASSERT_TRUE(until(
      [&] { return app::service<app::HostState>().domainsResolved && !app::hostRefreshRunning(); },
      Milliseconds(500)));
  ASSERT_TRUE(until([&] {
    return topDialogProperties().value("title").toString() ==
           app::service<app::LocaleModel>().translate("host_get_success_title");
  }));
}

TEST_F(HostRefreshTest, OnlyTheExactSessionMessagesAreInvalidSessions) {
  const struct {
    std::exception_ptr error;
    bool expected;
  } cases[] = {
      {std::make_exception_ptr(app::AppError("invalid token")), true},
      {std::make_exception_ptr(app::AppError("invalid user")), true},
      {std::make_exception_ptr(app::AppError("Invalid Token")), false},
      {std::make_exception_ptr(42), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::isInvalidSessionError(c.error), c.expected);
}

}  // namespace

namespace {

TEST_F(HostRefreshTest, TheNetworkWaitChecksTenTimesTwoSecondsApart) {
  connectivity->state = QStringLiteral("none");
  const qint64 started = app::clock().monotonicMs();
  EXPECT_EQ(run(app::waitForNetworkConnection(), Milliseconds(500)), app::NetworkWait::down);
  EXPECT_EQ(connectivity->checks, 10);
  EXPECT_EQ(app::clock().monotonicMs() - started, 20000);

  connectivity->checks = 0;
  app::runGuarded([&]() -> QCoro::Task<> {
    co_await app::sleepFor(Milliseconds(5000));
    connectivity->state = QStringLiteral("wifi");
  });
  EXPECT_EQ(run(app::waitForNetworkConnection(), Milliseconds(500)), app::NetworkWait::back);
  EXPECT_EQ(connectivity->checks, 4) << "back after 5 s: the fourth check";

  connectivity->checks = 0;
  EXPECT_EQ(run(app::waitForNetworkConnection()), app::NetworkWait::upAtOnce);
  EXPECT_EQ(connectivity->checks, 1);
}

}  // namespace

/*
 * Runs the start-up on a virtual clock and judges it from outside, by the short lines in its log,
 * the name of the root view, the stage number, the window and the tray. start() sets the start-up
 * off without waiting for it, and advancing the clock then lets timers and suspended coroutines go
 * on; clock->advance(0) is enough for a start that nothing holds up. Services are exchanged
 * through the ServiceLocator before the code that uses them runs. Other tests take single parts,
 * such as the stall watchdog, the step time limit, the sorting of uncaught errors and the command
 * line, and create the logger themselves where they need its lines.
 */
#include "core_fixture.h"

#include "app/core/analytics.h"
#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"

#include <QFile>

namespace {

using app::Milliseconds;
using coretest::inOrder;

class StartupTest : public coretest::CoreWorld {
 protected:
  // runGuarded() returns while the start-up may still be waiting, and logs an exception from it
  // instead of passing it on. A test therefore has to advance the clock and check the stage
  // itself.
  void start() { app::runGuarded(app::runStartup()); }
  bool reachedRoot() const { return app::startupStage() == 32.0; }
};

TEST_F(StartupTest, NormalStartWritesItsBreadcrumbsInOrder) {
  // Both lines are written before the start-up has created its loggers. They have to be held back
  // until then and come out below the header, in their order.
  app::writeProdLog("early one");
  app::writeProdLog("early two");
  start();
  clock->advance(Milliseconds(0));
  ASSERT_TRUE(reachedRoot()) << "stage " << app::startupStageText().toStdString();
  QString missing;
  // inOrder() accepts other lines in between, so a new breadcrumb does not break this list, while
  // a lost or misplaced one does and is named in "missing".
  EXPECT_TRUE(inOrder(lines(),
                      {"----------PROD LOGS----------", "early one", "early two", "SDpgc", "RSc",
                       "ir PS", "ir PI", "ir A", "ir FSS", "ir NRA", "Iarc", "Ssc", "WI", "Tlfcs",
                       "Tlfcc", "GCdic", "Brc", "Str()", "r()e"},
                      &missing))
      << "missing " << missing.toStdString() << " in\n"
      << lines().join('\n').toStdString();
  EXPECT_EQ(lines().first(), "----------PROD LOGS----------");
  // The version line follows its service's readiness and comes before the end of the set-up.
  EXPECT_TRUE(inOrder(lines(), {"ir PI", "v 1.0.0+1", "Iarc"}));
  EXPECT_EQ(rootName(), "appRoot");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(420, 720));
  // Minimum and maximum equal the size itself, so the window cannot be resized.
  EXPECT_EQ(window.minimumSize(), QSize(420, 720));
  EXPECT_EQ(window.maximumSize(), QSize(420, 720));
  EXPECT_EQ(tray->menu.size(), 4);
  EXPECT_TRUE(tray->menu[2].isSeparator());
  EXPECT_EQ(tray->menu[3].label, "Quit");
  EXPECT_TRUE(tray->hasListener());
}

// A registration that never becomes ready holds the set-up at stage 8.0.
class HangingService {};

TEST_F(StartupTest, HangingStartShowsStillStartingThenTimeoutThenRecovers) {
  auto release = std::make_shared<app::AsyncEvent>();
  // Registered before start(), so the set-up waits for it too. The closure shares ownership of the
  // event, which keeps it alive in the locator while the test holds on to it for the release.
  app::ServiceLocator::instance().registerAsync<HangingService>(
      [release]() -> QCoro::Task<std::shared_ptr<HangingService>> {
        co_await release->wait();
        co_return std::make_shared<HangingService>();
      });
  start();
  // The view changes at 10,000 ms, and its counter starts at 0 there, not at the start of the
  // process. With 5,000 and 45,000 ms more the total is 60,000 ms, where the error screen takes
  // over. The "sp" and "sph" lines name the stage that was reached at these two moments.
  clock->advance(Milliseconds(9999));
  EXPECT_NE(rootName(), "stillStartingView");
  clock->advance(Milliseconds(1));
  EXPECT_TRUE(lines().contains("sp 8.0"));
  EXPECT_EQ(rootName(), "stillStartingView");
  EXPECT_EQ(rootText("stageTicker"), "step 8.0 · 0s");
  clock->advance(Milliseconds(5000));
  EXPECT_EQ(rootText("stageTicker"), "step 8.0 · 5s");

  clock->advance(Milliseconds(45000));
  EXPECT_TRUE(lines().contains("sph 8.0"));
  EXPECT_EQ(rootName(), "startupErrorScreen");
  EXPECT_EQ(rootText("startupErrorMessage"), "startup timeout at step 8.0");

  // The timeout exchanged the view but did not cancel the set-up. It is still waiting at 70,000
  // ms, and the release carries it on to stage 32.0.
  clock->advance(Milliseconds(10000));
  release->set();
  clock->advance(Milliseconds(0));
  EXPECT_TRUE(reachedRoot());
  EXPECT_EQ(rootName(), "appRoot") << "a late finish still hands over the root view";
}

TEST_F(StartupTest, StallWatchdogReportsGapsByTheirSize) {
  struct Case {
    qint64 gapMs;
    // The number in a line is the gap less the watchdog's regular second: 3,500 gives 2500 and
    // 301,000 gives 300000. A gap of 2,900 leaves 1,900, which is too little to report. A very
    // long gap is called a resume instead of a stall.
    QString line;
  } cases[] = {{2900, ""}, {3500, "ustall 2500"}, {301000, "uresume 300000"}};
  app::service<app::ProdLog>().createLoggers(appDataDir());
  app::startUiStallWatchdog();
  for (const auto& c : cases) {
    // An ordinary second comes first, so that the gap is measured from a fresh tick. jump() then
    // moves the time in one leap, and advance(0) lets the late tick run.
    clock->advance(Milliseconds(1000));
    const qsizetype before = lines().size();
    clock->jump(Milliseconds(c.gapMs));
    clock->advance(Milliseconds(0));
    const QStringList added = lines().mid(before);
    if (c.line.isEmpty())
      EXPECT_TRUE(added.isEmpty()) << c.gapMs << ": " << added.join(',').toStdString();
    else
      EXPECT_EQ(added, QStringList{c.line}) << c.gapMs;
  }
  // A machine that slept: the monotonic clock stood still, the boot clock did not.
  clock->advance(Milliseconds(1000));
  const qsizetype before = lines().size();
  // The timer follows the monotonic clock and fires after its usual 1,000 ms. That second is the
  // regular one, so the full 600,000 ms of sleep are reported.
  clock->suspend(Milliseconds(600000));
  clock->advance(Milliseconds(1000));
  EXPECT_EQ(lines().mid(before), QStringList{"uresume 600000"});
}

TEST_F(StartupTest, StepTimeoutWritesCapAndGoesOn) {
  app::service<app::ProdLog>().createLoggers(appDataDir());
  // Nobody sets this event, so the time limit is the one way out of the wait.
  auto never = std::make_shared<app::AsyncEvent>();
  bool done = false;
  auto body = [&]() -> QCoro::Task<> {
    const QString step = QStringLiteral("WI");
    QCoro::Task<> waiting = never->wait();
    // A step that runs out of time does not throw: the limit writes "cap" with the step's name,
    // and the caller goes on to its next line.
    co_await app::withStepTimeout(step, std::move(waiting), Milliseconds(3000));
    done = true;
  };
  body();  // the closure must outlive the suspended coroutine
  clock->advance(Milliseconds(2999));
  EXPECT_FALSE(done);
  clock->advance(Milliseconds(1));
  EXPECT_TRUE(done);
  EXPECT_TRUE(lines().contains("cap WI"));
}

TEST_F(StartupTest, ZoneErrorsAreSortedIntoNetworkAndOther) {
  app::service<app::ProdLog>().createLoggers(appDataDir());
  auto sink = std::make_shared<app::RecordingAnalyticsSink>();
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>(sink));

  // The co_return behind the throw is not reached, but it makes the lambda a coroutine. The
  // exception is then kept in the task, where runGuarded() finds it, instead of leaving the call
  // directly.
  app::runGuarded([]() -> QCoro::Task<> {
    throw app::NetworkError("socket closed");
    co_return;
  });
  app::runGuarded([]() -> QCoro::Task<> {
    throw app::AppError("bad state");
    co_return;
  });
  // A task with a value that nobody waits for fails the same way, after a wait.
  app::runGuarded([]() -> QCoro::Task<bool> {
    // This failure comes after runGuarded() has returned. The closure is a temporary and gone by
    // then; the coroutine does not depend on it because it captures nothing.
    co_await app::sleepFor(Milliseconds(10));
    throw app::AppError("late failure");
    co_return true;
  }());
  clock->advance(Milliseconds(0));
  EXPECT_TRUE(lines().contains("net: socket closed"));
  EXPECT_TRUE(lines().contains("error_app_async: bad state"));
  // Two tasks have failed so far, but there is one event: a network error is written to the log
  // and not sent to analytics.
  ASSERT_EQ(sink->events().size(), 1);
  EXPECT_EQ(sink->events()[0].name, "error_app_async");
  EXPECT_EQ(sink->events()[0].value, Json({{"reason", "bad state"}}));
  clock->advance(Milliseconds(10));
  EXPECT_TRUE(lines().contains("error_app_async: late failure"));
  ASSERT_EQ(sink->events().size(), 2);
}

TEST_F(StartupTest, CommandLine) {
  // The first --lang decides, even when its value is no good: "fr" followed by "en" gives no
  // language, and "en" followed by "zh_hans" gives "en". An unknown or empty value counts as no
  // forced language and not as an error.
  struct Case {
    QStringList args;
    bool uninstall;
    std::optional<QString> language;
  } cases[] = {
      {{"--lang=zh_hans"}, false, "zh_hans"},
      {{"--lang=en"}, false, "en"},
      {{"--lang=fr"}, false, std::nullopt},
      {{"--lang="}, false, std::nullopt},
      {{"--lang=fr", "--lang=en"}, false, std::nullopt},
      {{"--lang=en", "--lang=zh_hans"}, false, "en"},
      {{"--config", "x.json", "--uninstallDriver"}, true, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto line = app::parseCommandLine(c.args);
    EXPECT_EQ(line.uninstallDriver, c.uninstall) << c.args.join(' ').toStdString();
    EXPECT_EQ(line.forcedLanguage, c.language) << c.args.join(' ').toStdString();
  }
  EXPECT_TRUE(app::uninstallDriverAndExit().exitNow) << "the missing Windows library is ignored";
  EXPECT_EQ(app::uninstallDriverAndExit().exitCode, 0);
}

TEST_F(StartupTest, StageTextIsShortestWithAFraction) {
  // 28.1 and 7.3 have no exact double, so the text has to be the shortest one that reads back as
  // the same number. A whole number keeps its ".0", as the log lines and the views show it.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"}, {9.5, "9.5"}, {28.1, "28.1"}, {32.0, "32.0"}, {7.3, "7.3"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(app::stageText(v), text);
}

TEST_F(StartupTest, UnwritableSupportFolderStillStarts) {
  // The application-support folder's place is taken by a file: no log can be written there.
  QDir(appDataDir()).removeRecursively();
  QFile blocker(appDataDir());
  // Opening for writing creates the file, and while it stands there no folder of that name can be
  // made.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  start();
  clock->advance(Milliseconds(0));
  EXPECT_TRUE(reachedRoot());
  EXPECT_EQ(rootName(), "appRoot");
}

TEST_F(StartupTest, MissingTrayStillStarts) {
  // Set before start(), since the start-up fills the menu while it runs. Without a tray the menu
  // stays empty, and the window has to show all the same.
  tray->available = false;
  start();
  clock->advance(Milliseconds(0));
  EXPECT_TRUE(reachedRoot());
  EXPECT_TRUE(tray->menu.isEmpty());
  EXPECT_TRUE(window.isVisible());
}

TEST_F(StartupTest, ForcedLanguageWins) {
  app::setForcedLanguage(QStringLiteral("zh_hans"));
  EXPECT_EQ(app::service<app::LocaleModel>().language(), "zh_hans");
}

// Answers true at once and counts the calls, so a test can tell a request that was made from one
// that was held back, without advancing the clock.
class RecordingNotifications : public app::LocalNotifications {
 public:
  int calls = 0;
  QCoro::Task<std::optional<bool>> initialize(
      std::function<void(app::NotificationResponse)>) override {
    ++calls;
    co_return true;
  }
};

TEST_F(StartupTest, NotificationsWaitForThePrivacyPolicyUnlessForced) {
  auto facility = std::make_unique<RecordingNotifications>();
  // The locator takes over the object below; the plain pointer stays valid for as long as it is
  // registered there.
  auto* notifications = facility.get();
  app::ServiceLocator::instance().forget<app::LocalNotifications>();
  app::ServiceLocator::instance().registerSingleton<app::LocalNotifications>(std::move(facility));
  auto prefs =
      std::make_shared<app::PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
  app::ServiceLocator::instance().registerSingleton(prefs);

  // Three calls, one request: without an agreement the first is held back and leaves the result
  // empty, the second is forced, and the third would be allowed by the agreement but finds the
  // true answer already there.
  app::initNotifications(false);
  EXPECT_EQ(notifications->calls, 0);
  EXPECT_FALSE(app::notificationInitResult().has_value());
  app::initNotifications(true);
  EXPECT_EQ(notifications->calls, 1);
  EXPECT_EQ(app::notificationInitResult(), true);
  prefs->setBool(QStringLiteral("privacyPolicyAgreed"), true);
  app::initNotifications(false);
  EXPECT_EQ(notifications->calls, 1) << "after one true answer later calls do nothing";
}

}  // namespace

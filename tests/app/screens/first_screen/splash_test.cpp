// The start-up screen against the development backend: the stages and breadcrumbs of a cold
// start, the consent gate, the saved host of an administrator, the stuck notice, the device
// id, the legacy file and the keep-list clean-up.

#include "first_screen_world.h"

#include "app/core/app_config.h"
#include "app/core/errors.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/state_providers.h"

using namespace firstscreentest;
using app::Milliseconds;

namespace {

// The tests run the start-up sequence in virtual time and wait until it reaches home or stops at a
// dialog. The backend, the consent, saved preferences and replaced state-provider factories are
// set up before start(), because the sequence uses them on its way. Results are read from the
// preferences, the bridge's recorded calls, the backend's request record and the log, which is
// flushed before its lines are read. Some tests skip the sequence and call the configuration or
// the clean-up directly.
class SplashTest : public FirstScreenWorld {};

// Progress is divided by ten and capped: 7 gives "70%", while 12 gives "100%" and the fraction
// 1.0, so a step too many cannot overfill the bar.
TEST_F(SplashTest, ProgressIsAFractionOfTenSteps) {
  const struct {
    int progress;
    const char* percent;
  } cases[] = {{0, "0%"}, {7, "70%"}, {10, "100%"}, {12, "100%"}};
  for (const auto& c : cases)
    EXPECT_EQ(app::SplashScreenState::percentOf(c.progress), c.percent) << c.progress;
  EXPECT_DOUBLE_EQ(app::SplashScreenState::fractionOf(12), 1.0);
  // Pins the size of the list of preferences that survive the clean-up. Adding or removing a key
  // there means changing this number too.
  EXPECT_EQ(app::SplashScreenState::keepList().size(), 44);
}

TEST_F(SplashTest, AColdStartReachesHomeThroughTheStagesInOrder) {
  startStack();
  agreePolicy();
  run(prefs->setString(QStringLiteral("staleKey"), QStringLiteral("x")));
  // The two keys differ only by the ending "Old". The shorter one is on the keep-list and the
  // longer one is not, so the clean-up has to compare whole keys and not prefixes.
  run(prefs->setInt(QStringLiteral("homeNoticePopupCount"), 2));
  run(prefs->setInt(QStringLiteral("homeNoticePopupCountOld"), 2));
  start();
  ASSERT_TRUE(until([&] { return atHome(); })) << lines().join("\n").toStdString();
  EXPECT_EQ(app::startupStage(), 34.0);

  // The native steps in their order, the device facts lower-cased.
  EXPECT_EQ(bridge->methods({"access", "init", "get_status"}),
            (QStringList{"access", "init", "get_status"}));
  const auto init = bridge->callsOf({"init"}).at(0);
  EXPECT_EQ(init.arguments.value("app"), "plenvik");
  EXPECT_EQ(init.arguments.value("device_brand"), "apple");
  // The expected value is lower-cased here because the init call sends its device facts in lower
  // case, whatever the configuration holds.
  EXPECT_EQ(init.arguments.value("device_os_version"),
            app::service<app::AppConfigService>().osVersion().toLower());

  flushLog();
  const QStringList all = lines();
  int at = 0;
  // Each search starts one line after the previous hit, so the crumbs must appear in this order,
  // though other lines may stand between them.
  for (const char* crumb :
       {"spl VPN access request", "acsacfes", "spl Check user status",
        "spl Legacy device ssl support", "spl Saved host checked",
        "spl Load init data from https://", "spl All requests to host is completed",
        "spl Set tunnel global mode state", "spl Go to screen /", "nav "}) {
    const int found = lineIndex(all, QString::fromLatin1(crumb), at);
    ASSERT_GE(found, 0) << crumb << "\n" << all.join("\n").toStdString();
    at = found + 1;
  }
  // Ten progress steps, the last one at 100 %.
  EXPECT_GE(lineIndex(all, "spg 10 "), 0) << all.join("\n").toStdString();
  // An eleventh step would go unseen on screen, since the percentage is capped; only the log can
  // show it.
  EXPECT_EQ(lineIndex(all, "spg 11 "), -1);

  // First start: the install time and its event once; the keep-list clean-up.
  EXPECT_TRUE(prefHas("appInstallTime"));
  EXPECT_TRUE(prefHas("appLaunchTime"));
  EXPECT_EQ(events("first_open_custom").size(), 1);
  EXPECT_FALSE(prefHas("staleKey"));
  EXPECT_FALSE(prefHas("homeNoticePopupCountOld"));
  EXPECT_TRUE(prefHas("homeNoticePopupCount"));
  EXPECT_TRUE(prefHas("privacyPolicyAgreed"));
}

TEST_F(SplashTest, NothingPastTheConsentRunsUntilTheUserAgrees) {
  startStack();
  run(prefs->setString(QStringLiteral("staleKey"), QStringLiteral("x")));
  start();
  ASSERT_TRUE(until([&] { return topDialog().endsWith("PrivacyPolicyDialog.qml"); }))
      << lines().join("\n").toStdString();
  // Two more seconds give the sequence time to run on if it did not wait for the dialog.
  settle(Milliseconds(2000));
  // The router, the preference clean-up and the notification set-up all lie behind the consent, so
  // none of them may have left a trace yet.
  EXPECT_FALSE(router().isInitialized());
  EXPECT_TRUE(prefHas("staleKey"));
  EXPECT_FALSE(app::notificationInitResult().has_value());
  EXPECT_EQ(bridge->count("access"), 1)
      << "on the helper back end access does not wait for the consent";
  const QVariantMap shown = topDialogProperties();
  EXPECT_EQ(shown.value("title").toString(), "Privacy policy");
  EXPECT_FALSE(shown.value("html").toBool());
  // The back action does not close it.
  EXPECT_TRUE(router().rootNavigator()->top()->refusesBack());
  EXPECT_FALSE(router().rootNavigator()->top()->barrierDismissible());

  // Closing with true stands for the agreement. The sequence then stores it and carries out the
  // steps checked as absent above.
  router().closeDialog(true);
  ASSERT_TRUE(until([&] { return atHome(); }));
  EXPECT_EQ(prefs->getBool("privacyPolicyAgreed"), true);
  EXPECT_EQ(app::notificationInitResult(), true);
  EXPECT_FALSE(prefHas("staleKey"));
  EXPECT_GE(events("app_launch_custom").size(), 1);
}

TEST_F(SplashTest, ASecondStartOfAnAdministratorTriesTheSavedHostFirst) {
  startStack();
  agreePolicy();
  // The factory is replaced before start(), so the sequence gets a user with the admin role, which
  // is what allows the saved host to be tried.
  app::StateProvider<app::UserModel>::setFactory([] {
    auto u = std::make_unique<RememberedUser>();
    u->roles = {QStringLiteral("admin")};
    return u;
  });
  const QString saved = hub(2);
  run(prefs->setString(QStringLiteral("host"), saved));
  // Taken before start(), so that asked[0] is the first request of the sequence itself and not an
  // earlier one.
  const qint64 since = lastSeq();
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));
  const Json asked = requests(since);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(q(asked[0]["path"]), "/api/v3/ping");
  // The ping must come from the saved host. The record names hosts by their spec, so the saved
  // address is translated through host() first.
  EXPECT_EQ(host(saved)->spec().name, q(asked[0]["host"])) << asked.dump();
  EXPECT_EQ(app::service<app::HostState>().chosenHost, saved);
}

TEST_F(SplashTest, ASavedHostOfAnotherUserIsForgottenAndTheBrandReturnsToPlenvik) {
  startStack();
  agreePolicy();
  run(prefs->setString(QStringLiteral("host"), hub(2)));
  // Here no user with the admin role is supplied, so neither the saved host nor the saved brand is
  // to be taken over; the brand's key is removed as well.
  run(prefs->setString(QStringLiteral("app"), QStringLiteral("tivara")));
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));
  EXPECT_EQ(app::service<app::AppConfigService>().brand(), "plenvik");
  EXPECT_FALSE(prefHas("app"));
  // Forgetting the saved host does not leave the start without one: a host is still chosen.
  EXPECT_NE(app::service<app::HostState>().chosenHost, "");
}

TEST_F(SplashTest, AStuckStartShowsTheStageAndRenewsItWhenTheStageMoves) {
  // The stored user never loads: the sequence stays at stage 30.0 after the native steps.
  class NeverReady : public app::UserModel {
   public:
    // Nothing ever sets this event, so ready() stays suspended for the whole test and holds the
    // sequence at its stage.
    app::AsyncEvent never;
    QCoro::Task<> ready() override { co_await never.wait(); }
  };
  app::StateProvider<app::UserModel>::setFactory([] { return std::make_unique<NeverReady>(); });
  agreePolicy();
  start();
  // Time moves in half-second steps, so timers that run again and again during the 65 s get their
  // turns.
  settle(Milliseconds(65000), Milliseconds(500));
  EXPECT_EQ(app::startupStage(), 30.0);
  auto* state = app::splash::currentState();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->statusText().contains("step 30.0")) << state->statusText().toStdString();
  // The stage is moved by hand, since the sequence itself is held. The notice must follow it
  // within the next five seconds.
  app::setStartupStage(33.0);
  settle(Milliseconds(5000), Milliseconds(500));
  EXPECT_TRUE(state->statusText().contains("step 33.0"));
  flushLog();
  const QStringList all = lines();
  // The "iwf" line is written once per start, for the stage where it first got stuck; the move to
  // 33.0 adds no second one.
  EXPECT_EQ(all.filter(QRegularExpression("^iwf ")), QStringList{"iwf 30.0"});
  // The line carries the seconds waited and the stage, here 65 and 30.0.
  EXPECT_GE(all.indexOf("iwh 65 30.0"), 0) << all.join("\n").toStdString();
  // The watch ends at 300 s.
  settle(Milliseconds(300000), Milliseconds(5000));
  flushLog();
  // By now 65 + 5 + 300 = 370 s have passed, so a watch still running would have written its line
  // for 305 s.
  EXPECT_TRUE(lines().filter(QRegularExpression("^iwh 305 ")).isEmpty());
}

TEST_F(SplashTest, AGeneratedDeviceIdIsStoredAndKept) {
  // No system GUID: a random id, stored, and the same at the next start.
  QFile model(plugins.filePath("product_name"));
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  // The file ends in a newline and the expected model does not, so the reader has to trim it.
  model.write("Plenvik Box 9\n");
  model.close();
  // The setting must point to the file before initialize() runs, as that is where the model is
  // determined.
  platform::Settings::instance().set(QStringLiteral("device.model_file"),
                                     plugins.filePath("product_name").toStdString());
  runDone(app::AppConfigService::initialize());
  const QString first = app::service<app::AppConfigService>().deviceId;
  EXPECT_EQ(first.size(), 32);
  // Checked in the secure store as well, because a value held only in memory would be lost at the
  // next start.
  EXPECT_EQ(run(app::secureStoreRead(QStringLiteral("deviceID"))), first);
  // reset() drops the values in memory, so the second initialize() can get the same id only from
  // the store; a newly generated one would differ.
  app::service<app::AppConfigService>().reset();
  runDone(app::AppConfigService::initialize());
  EXPECT_EQ(app::service<app::AppConfigService>().deviceId, first);
  // A model identifier unknown to the table is reported unchanged.
  EXPECT_EQ(app::service<app::AppConfigService>().deviceModel, "Plenvik Box 9");
  EXPECT_EQ(app::service<app::AppConfigService>().modelName, "Plenvik Box 9");
}

TEST_F(SplashTest, TheLegacyFileCleanUpDeletesOnlyTheFixedNames) {
  // Logging is set up first because logDirectory() has to hold a value when it is dereferenced
  // below.
  runDone(app::setUpLoggingAndServices());
  const QString dir = *app::logDirectory();
  // The temporary file object is destroyed at the end of the statement, which closes the file and
  // leaves it empty on disk.
  QFile(dir + "/plenvik.json").open(QIODevice::WriteOnly);
  QFile(dir + "/other.json").open(QIODevice::WriteOnly);
  app::service<app::AppConfigService>().setBrand(QStringLiteral("../other"));
  runDone(app::splash::deleteLegacyFile());
  EXPECT_TRUE(QFile::exists(dir + "/other.json")) << "a brand word never becomes a path";
  app::service<app::AppConfigService>().setBrand(QStringLiteral("plenvik"));
  runDone(app::splash::deleteLegacyFile());
  EXPECT_FALSE(QFile::exists(dir + "/plenvik.json"));
}

// A failed init-data step leaves the start-up screen with its error and the host-failure
// dialog's retry, which runs the step again and goes on to home.
TEST_F(SplashTest, AFailedInitDataStepOffersTheRetry) {
  class FailingOnce : public app::AccessModel {
   public:
    QCoro::Task<> loadAccesses(std::optional<QString>, std::optional<Milliseconds>) override {
      // The counter goes up before the throw, so the failed call counts too. The first call fails
      // and later ones succeed, as the retry needs.
      if (++loads == 1) throw app::AppError("the plans did not load");
      co_return;
    }
    int loads = 0;
  };
  // A signed-in user takes the start through the step that loads the plans. The status refresh
  // answers with an empty record, so it cannot fail in place of that step.
  class SignedIn : public app::UserModel {
   public:
    bool isSignedIn() const override { return true; }
    QCoro::Task<app::UserRecord> refreshStatus(app::StatusRefreshOptions) override {
      co_return app::UserRecord();
    }
  };
  FailingOnce* accesses = nullptr;
  // The factory writes the model's address into a local variable captured by reference. That
  // variable has to stay alive as long as the factory can be called.
  app::StateProvider<app::AccessModel>::setFactory([&accesses] {
    auto a = std::make_unique<FailingOnce>();
    accesses = a.get();
    return a;
  });
  app::StateProvider<app::UserModel>::setFactory([] { return std::make_unique<SignedIn>(); });
  startStack();
  agreePolicy();
  start();
  const QString title = app::service<app::LocaleModel>().translate("host_get_failed_title");
  // Waits for the title and not just for a dialog, so another dialog on top does not end the wait.
  ASSERT_TRUE(until([&] { return topDialogProperties().value("title").toString() == title; }))
      << lines().join("\n").toStdString();
  EXPECT_FALSE(atHome());
  EXPECT_EQ(topDialogProperties().value("message").toString(), "the plans did not load");
  EXPECT_EQ(topDialogProperties().value("dismissLabel").toString(),
            app::service<app::LocaleModel>().translate("retry_hosts_check"));
  // Closing with true stands for the retry button.
  router().closeDialog(true);
  ASSERT_TRUE(until([&] { return atHome(); })) << lines().join("\n").toStdString();
  ASSERT_NE(accesses, nullptr);
  // One failed load and one from the retry; a higher number would mean that the step ran again
  // without being asked.
  EXPECT_EQ(accesses->loads, 2);
}

TEST_F(SplashTest, ABrokenTrustedRootIsReportedAndTheStartGoesOn) {
  startStack();
  agreePolicy();
  // Set after the stack is up and before start(), so the sequence is what meets the unreadable
  // value.
  platform::Settings::instance().set(QStringLiteral("backend.trusted_root"), "not a certificate");
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));
  flushLog();
  // The error must be in the log even though home was reached: the failure is reported, not
  // swallowed.
  EXPECT_FALSE(lines().filter(QRegularExpression("^error_app_async: .*trusted root")).isEmpty())
      << lines().join("\n").toStdString();
}

}  // namespace

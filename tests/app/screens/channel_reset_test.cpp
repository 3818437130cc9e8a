// The home screen's first-frame tasks and the channel and source reset from the remote rule.

#include "app/screens/channel_reset.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/tray.h"
#include "app/screens/update_check.h"

#include "../shell/shell_world.h"
#include "app/core/service_locator.h"

namespace {

using namespace std::chrono_literals;

// Each test sets three inputs, the install time, the remote rule and the dialog answer, then calls
// runCheck and reads the results from the app config, the preferences and the journal. SetUp puts
// scripted dialogs and a recording tray into the service locator, so the code under test reaches
// them through its normal lookups. An empty journal therefore proves that neither dialog was
// opened.
class ChannelResetTest : public shelltest::ShellWorld {
 protected:
  // The reset dialog, written into the journal and answered with `answer`.
  class ScriptedReset : public app::ChannelResetDialog {
   public:
    explicit ScriptedReset(ChannelResetTest& test) : t_(test) {}
    // The force flag is just recorded, so a test can tell a forced dialog from a plain one. The
    // answer is read when the dialog opens and must be set before runCheck.
    QCoro::Task<QVariant> showDialog(bool force) override {
      t_.journal << QString("dialog%1").arg(force ? " forced" : "");
      co_return t_.answer;
    }

   private:
    ChannelResetTest& t_;
  };
  // An update prompt is only written into the journal.
  class SilentUpdate : public app::UpdateDialogs {
   public:
    explicit SilentUpdate(ChannelResetTest& test) : t_(test) {}
    QCoro::Task<QVariant> showPrompt(QString, bool) override {
      t_.journal << "update prompt";
      co_return QVariant();
    }

   private:
    ChannelResetTest& t_;
  };

  void SetUp() override {
    ShellWorld::SetUp();
    prefs = std::make_shared<app::PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    app::ServiceLocator::instance().registerSingleton(prefs);
    auto recording = std::make_unique<app::RecordingTray>();
    // The raw pointer is taken before the move below hands ownership to the locator; it is valid
    // while the tray stays registered.
    tray = recording.get();
    app::ServiceLocator::instance().forget<app::TrayService>();
    app::ServiceLocator::instance().registerSingleton<app::TrayService>(std::move(recording));
    router().setRootContext(&context);
    auto& locator = app::ServiceLocator::instance();
    locator.registerSingleton<app::ChannelResetDialog>(std::make_shared<ScriptedReset>(*this));
    locator.registerSingleton<app::UpdateDialogs>(std::make_shared<SilentUpdate>(*this));
    // Both values start as "plenvik", so a reset to "seo" or "tivara" shows as a change.
    app::service<app::AppConfigService>().setChannel("plenvik");
    app::service<app::AppConfigService>().setSource("plenvik");
  }
  void TearDown() override {
    router().setRootContext(nullptr);
    ShellWorld::TearDown();
  }

  // Counts back from the app's clock, so the age is exact in the time the check itself sees: 7
  // gives an install time exactly seven days before now.
  void installedDaysAgo(int days) {
    const QString when = app::clock().now().toUTC().addDays(-days).toString(Qt::ISODateWithMs);
    // The closure needs a name: its coroutine reads the captures through it after a suspension,
    // when a temporary closure would already be destroyed.
    auto set = [&]() -> QCoro::Task<> { co_await prefs->setString("appInstallTime", when); };
    auto task = set();
    settle();
  }
  // Takes raw text instead of a parsed object, so that malformed rules can be passed too. A later
  // call replaces the earlier rule.
  void rule(const char* json) {
    app::service<app::RemoteConfig>().keyMap.insert("app_reset_channel_and_source", json);
  }
  void runCheck() {
    auto task = app::checkChannelSourceReset();
    settle(1s);
  }
  QString channel() { return app::service<app::AppConfigService>().channel(); }
  QString source() { return app::service<app::AppConfigService>().source(); }

  std::shared_ptr<app::PreferenceStore> prefs;
  app::RecordingTray* tray = nullptr;
  QStringList journal;
  QVariant answer;
};

// The rule names no "days", so the default limit applies: six days are too few, seven are enough.
TEST_F(ChannelResetTest, TheInstallationMustBeOldEnough) {
  rule(R"({"channel": "seo"})");
  installedDaysAgo(6);
  runCheck();
  EXPECT_EQ(channel(), "plenvik");
  installedDaysAgo(7);
  runCheck();
  EXPECT_EQ(channel(), "seo");
  EXPECT_EQ(prefs->getString("resetChannel"), "seo") << "stored at once, without a dialog";
  EXPECT_FALSE(prefs->getString("resetSource").has_value());
  EXPECT_TRUE(journal.isEmpty());
}

TEST_F(ChannelResetTest, InvalidRulesAndUnknownInstallTimesApplyNothing) {
  installedDaysAgo(30);
  // The installation is 30 days old, so age can't be what blocks these. They are text that is no
  // JSON, an array, an object with nothing to set, and a day count given as a string, which voids
  // the whole rule although its channel is valid.
  for (const char* bad : {"not json", "[1]", "{}", R"({"channel": "seo", "days": "7"})"}) {
    rule(bad);
    runCheck();
    EXPECT_EQ(channel(), "plenvik") << bad;
  }
  // This rule is valid, so the removed install time is the one thing left that can stop the reset.
  rule(R"({"channel": "seo"})");
  auto remove = [&]() -> QCoro::Task<> { co_await prefs->remove("appInstallTime"); };
  auto task = remove();
  settle();
  runCheck();
  EXPECT_EQ(channel(), "plenvik");
  EXPECT_TRUE(journal.isEmpty());
}

TEST_F(ChannelResetTest, ASilentSourceChangeResolvesItsImagesAndChangesTheTrayIcon) {
  installedDaysAgo(10);
  // The flag arrives as the string "1" and suppresses the dialog that a source change otherwise
  // opens.
  rule(R"({"source": "tivara", "silent": "1"})");
  runCheck();
  EXPECT_TRUE(journal.isEmpty());
  EXPECT_EQ(source(), "tivara");
  EXPECT_EQ(prefs->getString("resetSource"), "tivara");
  EXPECT_TRUE(tray->icon.endsWith("/alias/tivara/app_icon.png")) << tray->icon.toStdString();
  EXPECT_EQ(app::cachedAssetPath("assets/images/alias/{{source}}/icon.png"),
            "assets/images/alias/tivara/icon.png");
}

TEST_F(ChannelResetTest, AVisibleSourceChangeAsksFirst) {
  installedDaysAgo(10);
  struct Case {
    const char* rule;
    QVariant answer;
    QStringList journal;
    const char* channel;
    const char* source;
  };
  // An accepted dialog applies both values. A null answer applies neither, so the channel is held
  // back together with the refused source.
  const Case cases[] = {
      {R"({"source": "tivara", "channel": "seo", "force": "yes"})",
       QVariant(true),
       {"dialog forced"},
       "seo",
       "tivara"},
      {R"({"source": "tivara", "channel": "seo"})", QVariant(), {"dialog"}, "plenvik", "plenvik"},
      // The same source: no dialog and no source change; the channel still applies.
      {R"({"source": "plenvik", "channel": "seo"})", QVariant(), {}, "seo", "plenvik"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    journal.clear();
    // The previous case may have left "seo" and "tivara" behind; without this reset the third case
    // would no longer be offering the current source.
    app::service<app::AppConfigService>().setChannel("plenvik");
    app::service<app::AppConfigService>().setSource("plenvik");
    answer = c.answer;
    rule(c.rule);
    runCheck();
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(channel(), c.channel);
    EXPECT_EQ(source(), c.source);
  }
}

TEST_F(ChannelResetTest, TheFirstFrameTasksRunInOrderAndTheCheckOnlyUntilBothAreStored) {
  installedDaysAgo(10);
  rule(R"({"channel": "seo"})");
  // A version this high makes the update check open its prompt, which marks the end of the task
  // order in the journal.
  app::service<app::RemoteConfig>().updateRecord = Json{{"version", "9.0.0"}};
  app::HomeFirstFrameTasks tasks;
  tasks.showExpiryNotice = [this] { journal << "expiry"; };
  tasks.showHomeNoticePopup = [this] { journal << "popup"; };
  app::runHomeFirstFrameTasks(tasks);
  settle(1s);
  EXPECT_EQ(journal, (QStringList{"expiry", "popup", "update prompt"}));
  EXPECT_EQ(channel(), "seo");

  // Both stored: the check does not run any more (a new rule changes nothing).
  auto store = [&]() -> QCoro::Task<> { co_await prefs->setString("resetSource", "plenvik"); };
  // The first run stored a channel but no source. Adding the source by hand completes the pair
  // that switches the check off.
  auto task = store();
  settle();
  // If the check still ran, this rule would turn "seo" into "other". The journal is cleared to
  // show that the remaining tasks do run again.
  rule(R"({"channel": "other"})");
  journal.clear();
  app::runHomeFirstFrameTasks(tasks);
  settle(1s);
  EXPECT_EQ(channel(), "seo");
  EXPECT_EQ(journal, (QStringList{"expiry", "popup", "update prompt"}));
}

}  // namespace

// The update check: when it prompts and whether the prompt is forced, the update link, the
// in-progress mark around the download, and the download of the package from the development
// backend's https host into a private folder, handed to the update bridge.

#include "app/screens/update_check.h"
#include "app/backend/backend_setup.h"
#include "app/core/app_config.h"
#include "app/core/toolkit.h"
#include "devstack/backend/stack.h"
#include "platform/channel/method_channel.h"

#include "../shell/shell_world.h"
#include "app/core/service_locator.h"

#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickWindow>

namespace {

using namespace std::chrono_literals;

// Each dialog call the check makes becomes one line in journal, so a test can compare the whole
// sequence of dialogs as a single string list. The scripted dialogs read answers, afterPrompt and
// holdProgress from the fixture at the moment of the call, so a test may change them while a check
// is waiting.
class UpdateCheckTest : public shelltest::ShellWorld {
 protected:
  // The check's dialogs, written into the journal and answered from `answers`.
  class ScriptedDialogs : public app::UpdateDialogs {
   public:
    explicit ScriptedDialogs(UpdateCheckTest& test) : t_(test) {}
    // Only the first line of the prompt text is recorded, which gives entries such as "prompt
    // forced Version 2.0.0 is available." An empty answers list yields an invalid QVariant, which
    // stands for a dismissed prompt.
    QCoro::Task<QVariant> showPrompt(QString prompt, bool forced) override {
      t_.journal << QString("prompt%1 %2").arg(forced ? " forced" : "", prompt.section('\n', 0, 0));
      QVariant answer = t_.answers.isEmpty() ? QVariant() : t_.answers.takeFirst();
      // The hook runs after the answer is taken but before it is returned, so a record changed
      // here is already in place when the check resumes.
      if (t_.afterPrompt) t_.afterPrompt();
      co_return answer;
    }
    // With holdProgress set the dialog stays open until progressDone is set; otherwise it ends at
    // once with true.
    QCoro::Task<QVariant> showProgress(QString link, bool) override {
      t_.journal << "progress " + link;
      if (t_.holdProgress) co_await t_.progressDone.wait();
      co_return QVariant(true);
    }
    QCoro::Task<> showNoUpdate() override {
      t_.journal << "no update";
      co_return;
    }

   private:
    UpdateCheckTest& t_;
  };

  // The scripted dialogs take the place of the real ones in the locator and keep a reference to
  // this fixture, so they must not be called once the test object is gone.
  void SetUp() override {
    ShellWorld::SetUp();
    router().setRootContext(&context);
    app::ServiceLocator::instance().registerSingleton<app::UpdateDialogs>(
        std::make_shared<ScriptedDialogs>(*this));
    app::service<app::AppConfigService>().setChannel("plenvik");
  }
  // The toolkit holds plain pointers to the engine, window and registry of the derived fixture.
  // Those members are destroyed after TearDown, so the pointers are cleared here first.
  void TearDown() override {
    router().setRootContext(nullptr);
    app::service<app::Toolkit>().attach(nullptr, nullptr, nullptr);
    stack.reset();
    ShellWorld::TearDown();
  }

  // The in-progress mark is read first and written back last, so an offer made from afterPrompt,
  // in the middle of a check, leaves that check's mark as it was.
  void offer(Json record) {
    const bool updating = app::updateInProgress();
    app::service<app::RemoteConfig>().updateRecord = std::move(record);
    app::setUpdateInProgress(updating);
  }
  // refreshConfig is off so that the check works on the record set by offer(). The check may still
  // be waiting when the second is over, as with a held download, so its task is kept in the
  // fixture and the caller settles further.
  void check(bool manual, bool useChannelSetting = false) {
    app::UpdateCheckOptions options;
    options.manual = manual;
    options.useChannelSetting = useChannelSetting;
    options.refreshConfig = false;
    runningCheck = app::checkForUpdate(options);
    settle(1s);
  }

  QStringList journal;
  QVariantList answers;
  std::function<void()> afterPrompt;
  bool holdProgress = false;
  app::AsyncEvent progressDone;
  std::optional<QCoro::Task<>> runningCheck;
  // Filled by the download tests alone; it is declared here so that TearDown can release it before
  // the base class shuts down. In the other tests it is null and the reset does nothing.
  std::unique_ptr<devstack::BackendStack> stack;
};

TEST_F(UpdateCheckTest, TheLinkGetsTheLanguageInItsPathAndTheVersionInItsQuery) {
  struct Case {
    const char* url;
    const char* language;
    const char* link;
  };
  // The language suffix needs both the word "manifest" in the path and a language other than "en",
  // so the "get" address gains just the version. The version is joined with "&" when a query
  // already exists and with "?" otherwise. An empty address still yields "?v=1.2.10", a form the
  // in-progress test below also sees.
  const Case cases[] = {
      {"https://dl.example.org/mac/manifest.plist", "zh_hans",
       "https://dl.example.org/mac/manifest_zh_hans.plist?v=1.2.10"},
      {"https://dl.example.org/mac/manifest.plist", "en",
       "https://dl.example.org/mac/manifest.plist?v=1.2.10"},
      {"https://dl.example.org/get?channel=a", "zh_hans",
       "https://dl.example.org/get?channel=a&v=1.2.10"},
      // Only the path is edited: a host or a query holding the word stays as it is.
      {"https://manifest.example.org/manifest.plist?from=manifest", "zh_hans",
       "https://manifest.example.org/manifest_zh_hans.plist?from=manifest&v=1.2.10"},
      {"", "zh_hans", "?v=1.2.10"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::updateLinkFor(c.url, c.language, "1.2.10"), c.link) << c.url;
}

TEST_F(UpdateCheckTest, WhenTheCheckPromptsAndWhetherTheUpdateIsForced) {
  const QString version = app::service<app::RemoteConfig>().version();
  // The rows below are chosen relative to this installed version, so with another one their
  // expectations would mean nothing.
  ASSERT_EQ(version, "1.0.0");
  struct Case {
    const char* name;
    Json record;
    bool manual;
    bool useChannelSetting;
    const char* channel;
    const char* allChannel;  // nullptr: absent
    QStringList journal;
  };
  // The same version is silent in an automatic check but answers "no update" in a manual one, and
  // a manual check prefers manual_check_version to version. On channel "seo" version 2.0.0 is
  // passed over unless update_all_channel is "check". That row's prompt is not forced, although
  // force_version 1.5 is above the installed 1.0.0; the same two versions do force the update in
  // the next test.
  const Case cases[] = {
      {"newer revision",
       {{"version", "1.0.10"}},
       false,
       false,
       "plenvik",
       nullptr,
       {"prompt Version 1.0.10 is available."}},
      {"same version", {{"version", "1.0.0"}}, false, false, "plenvik", nullptr, {}},
      {"same version, manual",
       {{"version", "1.0.0"}},
       true,
       false,
       "plenvik",
       nullptr,
       {"no update"}},
      {"manual version first",
       {{"version", "1.0.0"}, {"manual_check_version", "1.1"}},
       true,
       false,
       "plenvik",
       nullptr,
       {"prompt Version 1.1 is available."}},
      {"no record at all", Json::object(), true, false, "plenvik", nullptr, {"no update"}},
      {"other channel, no rule", {{"version", "2.0.0"}}, false, true, "seo", nullptr, {}},
      {"other channel, check rule",
       {{"version", "2.0.0"}, {"force_version", "1.5"}},
       false,
       true,
       "seo",
       "check",
       {"prompt Version 2.0.0 is available."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    // The answers list stays empty in this test, so a prompt is dismissed and, not being forced,
    // does not come back.
    offer(c.record);
    app::service<app::AppConfigService>().setChannel(c.channel);
    // The configuration service lives on from row to row, so the key of an earlier row is removed
    // first; a null allChannel then really means an absent key.
    app::service<app::RemoteConfig>().keyMap.remove("update_all_channel");
    if (c.allChannel)
      app::service<app::RemoteConfig>().keyMap.insert("update_all_channel", c.allChannel);
    check(c.manual, c.useChannelSetting);
    EXPECT_EQ(journal, c.journal);
    // A mark left behind would make the check of the next row return at once and leave its journal
    // empty.
    EXPECT_FALSE(app::updateInProgress());
  }
}

TEST_F(UpdateCheckTest, AForcedUpdateKeepsPromptingUntilAccepted) {
  offer({{"version", "2.0.0"},
         {"force_version", "1.5"},
         {"url", "https://dl.example.org/plenvik_mac.pkg"}});
  // Two dismissals and then an acceptance, which gives three prompts and one download.
  answers = {QVariant(), QVariant(), QVariant(true)};
  int prompts = 0;
  // After the acceptance the installed version is the offered one: the repeat finds nothing.
  afterPrompt = [&] {
    // The counter picks the third prompt, the accepted one; the first two leave the forced record
    // in place so that the check has a reason to ask again.
    if (++prompts == 3) offer({{"version", "1.0.0"}});
  };
  check(false);
  settle(2s);
  // The progress link still carries the address and version 2.0.0, although the hook has replaced
  // the record by then: the check goes on with the values it had when it prompted.
  EXPECT_EQ(journal, (QStringList{"prompt forced Version 2.0.0 is available.",
                                  "prompt forced Version 2.0.0 is available.",
                                  "prompt forced Version 2.0.0 is available.",
                                  "progress https://dl.example.org/plenvik_mac.pkg?v=2.0.0"}));
  EXPECT_FALSE(app::updateInProgress());
}

TEST_F(UpdateCheckTest, TheInProgressMarkStaysUntilTheDownloadEnds) {
  offer({{"version", "2.0.0"}, {"force_version", "1.5"}});
  answers = {QVariant(true)};
  // This must be set before the check starts, because the dialog looks at it as soon as the prompt
  // is accepted.
  holdProgress = true;
  check(false);
  EXPECT_EQ(journal.size(), 2) << journal.join(" | ").toStdString();
  EXPECT_TRUE(app::updateInProgress()) << "the download still runs";
  // A second check while the package downloads returns at once: no second prompt.
  app::UpdateCheckOptions manual;
  manual.refreshConfig = false;
  auto second = app::checkForUpdate(manual);
  settle(1s);
  EXPECT_EQ(journal.size(), 2);
  // The progress dialog closes: the mark goes, then the forced repeat prompts again.
  // (The repeat's prompt is dismissed; the version then counts as installed, so the next
  // repeat finds nothing.)
  afterPrompt = [&] {
    // The hook was installed after the first prompt, so it runs for the repeat alone. The mark is
    // on at this point because the repeat is a check of its own.
    EXPECT_TRUE(app::updateInProgress()) << "set again by the repeat";
    offer({{"version", "1.0.0"}});
  };
  // This lets the waiting showProgress return. The only answer has been used up, so the prompt
  // that follows is dismissed.
  progressDone.set();
  settle(1s);
  EXPECT_EQ(journal, (QStringList{"prompt forced Version 2.0.0 is available.", "progress ?v=2.0.0",
                                  "prompt forced Version 2.0.0 is available."}));
  EXPECT_FALSE(app::updateInProgress());
}

TEST_F(UpdateCheckTest, WithoutARootViewTheCheckEndsAfterThirtySeconds) {
  // Without a root context the check has nowhere to show a dialog and waits for one. The mark is
  // still on after 29 seconds and must be gone by 31, with no dialog shown.
  router().setRootContext(nullptr);
  offer({{"version", "2.0.0"}});
  app::UpdateCheckOptions options;
  options.refreshConfig = false;
  auto task = app::checkForUpdate(options);
  settle(29s);
  EXPECT_TRUE(app::updateInProgress());
  settle(1s);
  settle(1s);
  EXPECT_FALSE(app::updateInProgress());
  EXPECT_TRUE(journal.isEmpty());
}

// These tests drive the progress dialog's state directly against a running backend stack, while a
// handler on the host side of the channel plays the part of the installer.
class UpdateDownloadTest : public UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    stack = std::make_unique<devstack::BackendStack>();
    QString error;
    // A failed start ends SetUp here; GoogleTest then skips the test body but still runs TearDown.
    ASSERT_TRUE(stack->start(devstack::StackOptions{}, &error)) << error.toStdString();
    // The root certificate comes from the configuration of the stack just started, so the setting
    // has to be written after the start and before installTrustedRoot().
    platform::Settings::instance().set("backend.trusted_root",
                                       stack->clientConfig()["backend"]["trusted_root"]);
    app::installTrustedRoot();
    pagesUrl = QString::fromStdString(stack->info()["pages"]["https"].get<std::string>());
    app::service<app::Toolkit>().attach(&engine, &window, &registry);
    registry.hostChannel("com.quorvane.app/inAppUpdate")
        ->setMethodCallHandler(
            [this](const platform::MethodCall& call, platform::MethodResult result) {
              // Recording the method together with the path lets a test compare the whole call as
              // one string. Nothing is installed: an empty installAnswer means success, and other
              // text is returned as the error code.
              installCalls << call.method + " " + call.argument("installerPath");
              if (installAnswer.isEmpty())
                result.success(QVariant());
              else
                result.error(installAnswer, "no answer from the helper");
            });
  }

  // Runs the dialog's state for `link` until it failed or the bridge was called.
  std::unique_ptr<app::UpdateProgressDialogState> run(const QString& link) {
    // No QML engine creates this object, so the steps an engine would take are made by hand:
    // properties first, between construction and completion, then componentComplete(), after which
    // the download is expected to be under way.
    auto state = std::make_unique<app::UpdateProgressDialogState>();
    state->setLink(link);
    state->classBegin();
    state->componentComplete();
    EXPECT_TRUE(state->fallbackRunning());
    EXPECT_TRUE(
        testsupport::waitFor([&] { return state->failed() || !installCalls.isEmpty(); }, 20000));
    // The handler records the call before its reply has reached the state, so an error reply needs
    // a moment longer. The result is ignored on purpose, because a successful run simply lets the
    // 200 ms pass.
    testsupport::waitFor([&] { return state->failed(); }, 200);
    return state;
  }

  QQmlEngine engine;
  QQuickWindow window;
  platform::ChannelRegistry registry;
  QString pagesUrl;
  QStringList installCalls;
  QString installAnswer;
};

TEST_F(UpdateDownloadTest, ThePackageIsDownloadedIntoAPrivateFolderAndHandedToTheBridge) {
  const auto state = run(pagesUrl + "/download/plenvik_mac.pkg?v=2.0.0");
  EXPECT_FALSE(state->failed()) << state->errorKey().toStdString();
  ASSERT_EQ(installCalls.size(), 1);
  const QString path = state->packagePath();
  EXPECT_EQ(installCalls[0], "inAppUpdate " + path);
  // The query of the link does not become part of the file name.
  EXPECT_EQ(QFileInfo(path).fileName(), "plenvik_mac.pkg");
  const QFileInfo folder(QFileInfo(path).path());
  // The mask keeps the read and write bits of group and others; zero means that the owner alone
  // can read or change what the folder holds.
  EXPECT_EQ(folder.permissions() &
                (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            0);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), stack->state().updatePackage);
  EXPECT_DOUBLE_EQ(state->percentage(), 100);
  EXPECT_TRUE(openedUrls.isEmpty());
  // Success leaves the package in place for the installer, so the test removes the folder itself.
  QDir(folder.filePath()).removeRecursively();
}

// A failure shows its key, opens the download link once and removes the package's folder.
TEST_F(UpdateDownloadTest, FailuresShowTheirKeyAndOpenTheLinkOnce) {
  struct Case {
    QString link;
    QString answer;
    const char* key;
  };
  // The first two rows fail before a package exists, one on the connection and one on a missing
  // file. The third downloads in full and fails on the bridge's answer, which is why its key names
  // the install step.
  const Case cases[] = {
      {"http://127.0.0.1:9/plenvik_mac.pkg", "", "update_ota_download_error"},
      {pagesUrl + "/download/missing.pkg", "", "update_ota_download_error"},
      {pagesUrl + "/download/plenvik_mac.pkg", "TIMEOUT", "update_ota_install_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    openedUrls.clear();
    // run() stops waiting as soon as installCalls is not empty, so a call left from an earlier row
    // would end the wait too early.
    installCalls.clear();
    installAnswer = c.answer;
    const auto state = run(c.link);
    EXPECT_TRUE(state->failed());
    EXPECT_EQ(state->errorKey(), c.key);
    EXPECT_FALSE(state->fallbackRunning()) << "the browser download is offered at once";
    EXPECT_EQ(openedUrls, QStringList{c.link}) << "the link opens once";
    // The path stays readable after a failure. The loop stops on an empty one, because the folder
    // derived from it is deleted recursively at the end.
    ASSERT_FALSE(state->packagePath().isEmpty());
    const QString folder = QFileInfo(state->packagePath()).path();
    EXPECT_FALSE(QFileInfo::exists(folder)) << "a failed update leaves no private folder behind";
    QDir(folder).removeRecursively();
  }
}

}  // namespace

// The tray menu: its entries and status line, Show and Hide following the window, clicks, the
// tray icon, and the quit sequence with its caps in virtual time.

#include "app/screens/tray_menu.h"
#include "app/core/async.h"
#include "app/core/connection_state.h"
#include "app/core/startup.h"
#include "app/core/tray.h"
#include "app/core/window_manager.h"

#include "../shell/shell_world.h"
#include "app/core/service_locator.h"

#include <QQuickWindow>

namespace {

using namespace std::chrono_literals;

// A connection service whose disconnect is recorded and can be held or made to fail.
class FakeConnection : public app::ConnectionService {
 public:
  using ConnectionService::storeInternetState;
  using ConnectionService::storeTunnelUp;
  // Set by the fixture before the service is registered; disconnect() writes through it without a
  // null check.
  QStringList* journal = nullptr;
  bool hold = false;
  bool fail = false;
  int pending = 0;  // internet tests running
  // Waited on only while hold is set, which lets a test keep a disconnect open for as long as it
  // needs.
  app::AsyncEvent release;

  int internetTestRuns() const override { return pending; }

  QCoro::Task<> disconnect() override {
    // Written before either outcome, so a refused or held disconnect still shows in the journal.
    // fail is looked at first and wins over hold.
    journal->append("disconnect");
    // Thrown inside a coroutine, the exception is kept in the task and reaches whoever awaits it,
    // not the code that merely made the call.
    if (fail) throw std::runtime_error("the bridge refused");
    if (hold) co_await release.wait();
    storeTunnelUp(false);
  }
};

class FakeNodes : public app::NodeState {
 public:
  QVariantMap chosen;
  QVariantMap selection() const override { return chosen; }
};

// The quit's last steps, written into the test's journal; the flush waits while held.
class RecordedQuit : public app::QuitSteps {
 public:
  // The flag is held by reference and read when the flush runs, so a test can set holdFlush after
  // SetUp() has registered this object.
  RecordedQuit(QStringList& journal, const bool& holdFlush, app::AsyncEvent& flushRelease)
      : journal_(journal), holdFlush_(holdFlush), flushRelease_(flushRelease) {}
  // Only records the exit code, as in "end 0", so the test process goes on and can look at what
  // happened around the end.
  void endApplication(int code) override { journal_ << QString("end %1").arg(code); }
  QCoro::Task<> flushStorage() override {
    journal_ << "flush";
    if (holdFlush_) co_await flushRelease_.wait();
    journal_ << "flushed";
  }

 private:
  QStringList& journal_;
  const bool& holdFlush_;
  app::AsyncEvent& flushRelease_;
};

// Supplies a recording tray, a fake connection, a fake node selection and a real window. The
// connection and the quit steps write into one journal, which makes their relative order
// checkable.
class TrayMenuTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    auto recording = std::make_unique<app::RecordingTray>();
    tray = recording.get();
    app::ServiceLocator::instance().forget<app::TrayService>();
    app::ServiceLocator::instance().registerSingleton<app::TrayService>(std::move(recording));
    connection = std::make_shared<FakeConnection>();
    connection->journal = &journal;
    app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(connection);
    // The node model is built when it is first asked for, so nodes stays null until then. A test
    // has to call app::nodeState() before it uses the pointer.
    app::StateProvider<app::NodeState>::setFactory([this] {
      auto n = std::make_unique<FakeNodes>();
      nodes = n.get();
      return std::unique_ptr<app::NodeState>(std::move(n));
    });
    app::service<app::WindowManager>().attach(&window);
    window.resize(420, 720);
    window.show();
    // The menu is handed to the tray only while there is a root context; without this line the
    // menu would stay empty in the tests below.
    router().setRootContext(&context);
    app::ServiceLocator::instance().registerSingleton<app::QuitSteps>(
        std::make_shared<RecordedQuit>(journal, holdFlush, flushRelease));
  }
  void TearDown() override {
    // The context and the window are released before the base class tears the world down, because
    // the window is a member and is destroyed only after this method.
    router().setRootContext(nullptr);
    app::service<app::WindowManager>().attach(nullptr);
    ShellWorld::TearDown();
  }

  // Reduces the menu to its keys, with "-" for a separator, so that one comparison covers entries
  // and order.
  QStringList keys() const {
    QStringList out;
    for (const auto& item : tray->menu) out << (item.isSeparator() ? QString("-") : item.key);
    return out;
  }
  void refresh() {
    app::service<app::TrayMenu>().refresh();
    settle();
  }

  app::RecordingTray* tray = nullptr;
  std::shared_ptr<FakeConnection> connection;
  FakeNodes* nodes = nullptr;
  QQuickWindow window;
  QStringList journal;
  bool holdFlush = false;
  app::AsyncEvent flushRelease;
};

TEST_F(TrayMenuTest, HideStandsInTheMenuOnlyWhileTheWindowIsVisible) {
  refresh();
  EXPECT_EQ(keys(), (QStringList{"status", "-", "show", "hide", "-", "quit"}));
  EXPECT_FALSE(tray->menu[0].enabled) << "the status line cannot be clicked";
  EXPECT_EQ(tray->menu[2].label, "Show");
  EXPECT_EQ(tray->menu[3].label, "Hide");
  EXPECT_EQ(tray->menu[5].label, "Quit");
  window.hide();
  refresh();
  EXPECT_EQ(keys(), (QStringList{"status", "-", "show", "-", "quit"}));
}

TEST_F(TrayMenuTest, NothingIsHandedOverWithoutARootView) {
  router().setRootContext(nullptr);
  refresh();
  EXPECT_TRUE(tray->menu.isEmpty());
}

TEST_F(TrayMenuTest, TheStatusLineFollowsTheConnectionState) {
  struct Case {
    bool up;
    int internet;
    int pending;
    QString region;
    QString status;
  };
  // With the tunnel down, the internet state and the region are ignored. With it up, state 1 means
  // connected; otherwise running tests give "Checking the connection", and none running gives
  // "internet not verified". The region follows after a space, which remains when the region is
  // empty.
  const Case cases[] = {
      {false, 1, 0, "us_la", "Status: Disconnected"},
      {true, 1, 0, "us_la", "Status: Connected us_la"},
      {true, 0, 1, "us_la", "Status: Checking the connection us_la"},
      {true, 0, 0, "us_la", "Status: Connected, internet not verified us_la"},
      {true, -1, 2, "", "Status: Checking the connection "},
      {true, 1, 0, "", "Status: Connected "},
  };
  for (const Case& c : cases) {
    connection->storeTunnelUp(c.up);
    connection->storeInternetState(c.internet);
    connection->pending = c.pending;
    // Makes the factory run, so that nodes points to the fake before the next line writes to it.
    app::nodeState();
    nodes->chosen = c.region.isEmpty() ? QVariantMap{} : QVariantMap{{"region", c.region}};
    refresh();
    ASSERT_FALSE(tray->menu.isEmpty());
    EXPECT_EQ(tray->menu[0].label, c.status);
    // The tooltip wraps the very same line, so "Status: Disconnected" becomes "Plenvik ( Status:
    // Disconnected )".
    EXPECT_EQ(tray->toolTip, "Plenvik ( " + c.status + " )");
  }
}

TEST_F(TrayMenuTest, AMissingValidatingTextFallsBackToTheNextKey) {
  connection->storeTunnelUp(true);
  connection->storeInternetState(0);
  connection->pending = 1;
  auto& locale = app::service<app::LocaleModel>();
  // A copy: removing the key from it leaves the model's own tables whole, which is why
  // statusText() below still gives the checking text. Only the lookup that points to the copy
  // misses the key.
  app::TranslationTables tables = locale.tables();
  tables["en"].remove("tray_status_validating");
  app::LocaleModel::Lookup lookup;
  EXPECT_EQ(app::service<app::TrayMenu>().statusText().left(18), "Status: Checking t");
  // The cascade itself: with the first key gone, the second one answers.
  lookup.table = &tables;
  // The empty region fills the placeholder with nothing, which leaves the space at the end of the
  // expected text.
  lookup.params.insert("region", "");
  EXPECT_EQ(locale.translateFirst({"tray_status_validating", "tray_status_internet_unverified",
                                   "tray_status_connected"},
                                  lookup),
            "Status: Connected, internet not verified ");
}

TEST_F(TrayMenuTest, ShowAndHideFollowTheWindowAndStaleClicksAreIgnored) {
  refresh();
  tray->listener();  // none registered in this test: drive the menu directly
  auto& menu = app::service<app::TrayMenu>();
  menu.onTrayMenuItemClick("hide");
  settle();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(keys(), (QStringList{"status", "-", "show", "-", "quit"}));
  menu.onTrayMenuItemClick("hide");  // not in the menu any more
  settle();
  EXPECT_FALSE(window.isVisible());
  // A disabled entry and an unknown key must both be ignored. The click on "show" after them
  // proves that the menu still answers.
  menu.onTrayMenuItemClick("status");  // disabled
  menu.onTrayMenuItemClick("nothing");
  menu.onTrayMenuItemClick("show");
  settle();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(keys(), (QStringList{"status", "-", "show", "hide", "-", "quit"}));
  window.hide();
  menu.onTrayIconMouseDown();
  settle();
  EXPECT_TRUE(window.isVisible()) << "a click on the icon shows the window";
  // None of the clicks may set off a part of the quit, so neither a disconnect nor a flush has
  // been recorded.
  EXPECT_TRUE(journal.isEmpty()) << journal.join(", ").toStdString();
}

TEST_F(TrayMenuTest, TheTrayFollowsTheConnectionService) {
  app::TrayMenu menu;
  menu.refresh();
  settle();
  EXPECT_EQ(tray->menu[0].label, "Status: Disconnected");
  connection->storeTunnelUp(true);
  connection->storeInternetState(1);
  // The signal is sent by hand after the values are stored, and refresh() is not called again. The
  // new label and icon can therefore come only from the menu's own reaction to the signal.
  Q_EMIT connection->changed();
  settle();
  EXPECT_EQ(tray->menu[0].label, "Status: Connected ");
  EXPECT_TRUE(tray->icon.endsWith("/app_icon_check.png")) << tray->icon.toStdString();
  connection->storeTunnelUp(false);
  Q_EMIT connection->changed();
  settle();
  EXPECT_EQ(tray->menu[0].label, "Status: Disconnected");
  EXPECT_TRUE(tray->icon.endsWith("/app_icon.png")) << tray->icon.toStdString();
}

TEST_F(TrayMenuTest, TheInstalledListenerForwardsTheTraysClicks) {
  app::installTrayMenu(app::ServiceLocator::instance());
  const auto parts = app::ServiceLocator::instance().find<app::TrayParts>();
  ASSERT_TRUE(parts) << "the window set-up takes the tray menu's listener and icon";
  // From here the click travels the installed way, from the tray to its listener and on to the
  // menu, instead of calling the menu directly as the earlier tests do.
  tray->setListener(parts->makeTrayListener());
  refresh();
  tray->listener()->onTrayMenuItemClick("hide");
  settle();
  EXPECT_FALSE(window.isVisible());
  parts->updateTrayIcon();  // the window set-up shows the source's icon
  settle();
  EXPECT_TRUE(tray->icon.endsWith("/alias/plenvik/app_icon.png")) << tray->icon.toStdString();
}

TEST_F(TrayMenuTest, TheTrayIconShowsTheCheckMarkWhileUpAndVerified) {
  struct Case {
    bool up;
    int internet;
    const char* icon;
  };
  // The check mark needs both the tunnel and a verified connection. A verified state left over
  // while the tunnel is down still gives the plain icon.
  for (const Case c : {Case{false, 1, "app_icon.png"}, Case{true, 0, "app_icon.png"},
                       Case{true, 1, "app_icon_check.png"}}) {
    connection->storeTunnelUp(c.up);
    connection->storeInternetState(c.internet);
    app::updateTrayIcon();
    settle();
    EXPECT_TRUE(tray->icon.endsWith(QString("/alias/plenvik/") + c.icon))
        << tray->icon.toStdString();
    EXPECT_TRUE(QFile::exists(tray->icon)) << tray->icon.toStdString();
  }
}

TEST_F(TrayMenuTest, QuitDisconnectsFlushesEndsTheTrailAndTheWindowThenEnds) {
  connection->storeTunnelUp(true);
  app::TrayMenu quitter;
  quitter.quitApplication();
  settle();
  EXPECT_EQ(journal, (QStringList{"disconnect", "flush", "flushed", "end 0"}));
  EXPECT_FALSE(connection->tunnelUp());
  EXPECT_FALSE(window.isVisible());
  // A window that was only hidden would keep its platform handle; a null handle shows that it was
  // really destroyed.
  EXPECT_EQ(window.handle(), nullptr) << "the window was destroyed";
  // Goes past the thirty-second fallback to show that it does not end the application a second
  // time.
  settle(31s);
  EXPECT_EQ(journal.count("end 0"), 1) << "the fallback finds the application already ending";
}

TEST_F(TrayMenuTest, AFlushThatHangsIsAbandonedAfterItsCap) {
  holdFlush = true;
  app::TrayMenu quitter;
  quitter.quitApplication();
  settle();
  EXPECT_EQ(journal, (QStringList{"disconnect", "flush"}));
  // 2999 ms and then 1 ms make exactly the 3000 ms cap. "flushed" is missing from the last journal
  // because the flush was left behind, not completed.
  settle(2999ms);
  EXPECT_EQ(journal, (QStringList{"disconnect", "flush"}));
  settle(1ms);
  EXPECT_EQ(journal, (QStringList{"disconnect", "flush", "end 0"}));
}

TEST_F(TrayMenuTest, ADisconnectThatNeverAnswersEndsAfterThirtySeconds) {
  connection->hold = true;
  app::TrayMenu quitter;
  quitter.quitApplication();
  // 29 s and then 1 s reach the thirty-second limit. The flush comes after the disconnect, so it
  // never starts and the journal goes straight to the end.
  settle(29s);
  EXPECT_EQ(journal, (QStringList{"disconnect"}));
  settle(1s);
  EXPECT_EQ(journal, (QStringList{"disconnect", "end 0"}));
}

TEST_F(TrayMenuTest, AFailedQuitStillEndsThroughTheHostsQuit) {
  // The refusal makes the quit skip the flush, yet the application still ends with code 0 and does
  // not have to wait for the fallback.
  connection->fail = true;
  app::TrayMenu quitter;
  quitter.quitApplication();
  settle();
  // The end goes through the host's quit, whose termination handler tells the helper.
  EXPECT_EQ(journal, (QStringList{"disconnect", "end 0"}));
  quitter.quitApplication();
  settle();
  EXPECT_EQ(journal.count("disconnect"), 1) << "the quit runs once";
}

}  // namespace

/*
 * Drives the application's root from loading to a usable home screen and checks what the user and
 * the services see on the way. A test loads the root, which stays at /init until settle() lets the
 * start-up screen finish and the router open home. Checks then go through the router, the shell's
 * entries, the dialogs and the items found by object name. Services are shared through
 * app::service and state holders through static factories, so whatever must act during start-up,
 * such as a launch link, a factory, a window or a flag, has to be in place before start().
 */
#include "shell_world.h"

#include "app/core/service_locator.h"
#include "app/core/window_manager.h"
#include "app/shell/navigate.h"

namespace {

using app::Milliseconds;

class AppRootTest : public shelltest::ShellWorld {
 protected:
  // Shows the root and lets the stand-in start-up screen finish.
  void start() {
    // A fatal assertion leaves only this helper, so after a failed load the calling test still
    // goes on with its next line.
    ASSERT_NE(loadRoot(), nullptr);
    settle();
  }
};

TEST_F(AppRootTest, TheStartUpScreenCompletesInitialisationAndOpensHome) {
  ASSERT_NE(loadRoot(), nullptr);
  EXPECT_EQ(router().currentPath(), "/init");
  EXPECT_NE(shown("splashScreen"), nullptr);
  EXPECT_FALSE(router().isInitialized());
  EXPECT_TRUE(app::service<app::RootStatus>().splashShowing());
  settle();
  EXPECT_TRUE(router().isInitialized());
  EXPECT_EQ(router().currentPath(), "/");
  EXPECT_NE(shown("homeScreen"), nullptr);
  EXPECT_EQ(shown("splashScreen"), nullptr);
  // Home is already up after the first settle. The splash flag is read only after this second one,
  // so the test does not require it to fall together with the route change.
  settle();
  EXPECT_FALSE(app::service<app::RootStatus>().splashShowing());
  EXPECT_EQ(router().rootContext(), harness->root());
}

TEST_F(AppRootTest, TheStartLinkBecomesTheFirstScreen) {
  // The host and the /open prefix drop away and the query is kept: .../open/store?type=vip ends up
  // as /store?type=vip, while initialLink() still returns the full text.
  appLinks->launchLink = QStringLiteral("https://www.plenvik.example/open/store?type=vip");
  start();
  EXPECT_EQ(appLinks->initialLinkQuestions, 1);
  EXPECT_EQ(router().initialLink(), "https://www.plenvik.example/open/store?type=vip");
  EXPECT_EQ(router().currentLocation(), "/store?type=vip");
  EXPECT_NE(shown("pendingPage"), nullptr);
}

TEST_F(AppRootTest, LinksThatArriveBeforeTheStartUpScreenHasNavigatedOpenAfterIt) {
  shelltest::readArgumentsAsGiven({"faq", "store"});
  ASSERT_NE(loadRoot(), nullptr);
  appLinks->deliver(QStringLiteral("/open/faq?title=first"));
  // The two links name their page differently: /open/faq has it in the path, /push has it in the
  // push parameter, here store.
  appLinks->deliver(QStringLiteral("/push?push=store&store-type=vip"));
  EXPECT_EQ(router().currentPath(), "/init");
  settle();
  // Both waiting links are stacked on home in their order of arrival; the second does not replace
  // the first.
  EXPECT_EQ(shellNames(), (QStringList{"home", "faq", "store"}));
  EXPECT_EQ(shellNav().entries()[1]->pageProperties().value("title").toString(), "first");
  // Later links open at once.
  appLinks->deliver(QStringLiteral("/open/couponCenter"));
  settle();
  EXPECT_EQ(router().currentPath(), "/couponCenter");
}

TEST_F(AppRootTest, AnimationsRunWhileTheWindowIsVisibleOrTheStartUpScreenIsShown) {
  auto& status = app::service<app::RootStatus>();
  ASSERT_NE(loadRoot(), nullptr);
  auto* state = harness->root()->findChild<app::AppRootState*>();
  ASSERT_NE(state, nullptr);
  // Events are handed straight to the state object here, so the test needs no window attached to
  // the window manager.
  state->onWindowEvent(QStringLiteral("hide"));
  EXPECT_FALSE(status.windowVisible());
  EXPECT_TRUE(status.animationsEnabled()) << "the start-up screen is still shown";
  settle();
  // Two settles, as in the first test, so that the splash flag has fallen. From here on animations
  // depend on the window alone, which is still hidden.
  settle();
  EXPECT_FALSE(status.splashShowing());
  EXPECT_FALSE(status.animationsEnabled());
  // Each row holds an event and the visibility expected after it. The sequence starts hidden:
  // restore, minimize, show, hide and focus each flip the value, while blur and close keep the one
  // left by the row before. Close therefore counts as visible, but it also records an exit
  // request.
  const std::vector<std::pair<const char*, bool>> events = {
      {"restore", true}, {"minimize", false}, {"blur", false}, {"show", true},
      {"close", true},   {"hide", false},     {"focus", true}};
  for (const auto& [event, visible] : events) {
    state->onWindowEvent(QString::fromLatin1(event));
    EXPECT_EQ(status.windowVisible(), visible) << event;
    EXPECT_EQ(status.animationsEnabled(), visible) << event;
  }
  // The request made by the close event survives the hide and focus events that followed it.
  EXPECT_TRUE(state->exitRequested());
}

TEST_F(AppRootTest, TheRootFollowsTheWindowManagersAnswerAndClearsTheInterstitialMark) {
  auto prefs =
      std::make_shared<app::PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
  // Registered before start() so that the root clears the mark in the same store that the test
  // reads afterwards.
  app::ServiceLocator::instance().registerSingleton(prefs);
  // The coroutine lambda is kept in a named variable because its captures live in the closure, not
  // in the coroutine frame. Calling a temporary would leave a suspended body with dangling
  // captures.
  auto body = [&]() -> QCoro::Task<> {
    const QString key = QStringLiteral("lastInterstitialAdOpened");
    co_await prefs->setBool(key, true);
  };
  body();
  // A QQuickWindow is hidden until it is shown, so the window manager's answer at start-up is "not
  // visible".
  QQuickWindow hidden;
  app::service<app::WindowManager>().attach(&hidden);
  start();
  EXPECT_FALSE(app::service<app::RootStatus>().windowVisible());
  EXPECT_EQ(prefs->getBool(QStringLiteral("lastInterstitialAdOpened")), false);
  // Window events arrive through the window manager.
  Q_EMIT app::service<app::WindowManager>().windowEvent(QStringLiteral("show"));
  EXPECT_TRUE(app::service<app::RootStatus>().windowVisible());
  // Detach before the function ends: the window manager was given the address of a window on this
  // stack.
  app::service<app::WindowManager>().attach(nullptr);
}

TEST_F(AppRootTest, HoldersAreCreatedAtTheirFirstRead) {
  int made = 0;
  // The factories are set before start() so that creation during start-up is counted too.
  app::StateProvider<app::StoreModel>::setFactory([&made] {
    ++made;
    struct Store : app::StoreModel {};
    return std::make_unique<Store>();
  });
  int loads = 0;
  app::StateProvider<app::BookmarkStore>::setFactory([&loads] {
    struct Bookmarks : app::BookmarkStore {
      explicit Bookmarks(int& n) : loads(n) {}
      QCoro::Task<> load() override {
        ++loads;
        co_return;
      }
      // A reference, because the provider owns the store while the count is read from the test's
      // own variable.
      int& loads;
    };
    return std::make_unique<Bookmarks>(loads);
  });
  start();
  // The home screen reads the user, the nodes and the owned plans; the root makes the bookmark
  // store and loads it once; the catalogue waits.
  EXPECT_FALSE(app::StateProvider<app::StoreModel>::isCreated());
  EXPECT_TRUE(app::StateProvider<app::BookmarkStore>::isCreated());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(made, 0);
  // A separate engine plays the part of a later view. Reading StoreModel.objectName is what
  // creates the catalogue holder, so made goes from 0 to 1, while the bookmark store already
  // exists and its load count stays at 1.
  testsupport::QmlHarness reader;
  QQmlComponent component(&reader.engine());
  component.setData(R"(import QtQuick
import Plenvik.Shell
Item {
    property string store: StoreModel.objectName

    property bool user: UserModel.signedIn
    property string kind: UserModel.userType
})",
                    QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_NE(view, nullptr) << component.errorString().toStdString();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(view->property("kind").toString(), "anonymous");
  EXPECT_FALSE(view->property("user").toBool());
  EXPECT_EQ(loads, 1);
  // One holder for every view.
  EXPECT_EQ(&app::storeModel(), app::StoreModel::create(nullptr, nullptr));
  EXPECT_EQ(made, 1);
}

TEST_F(AppRootTest, TheLanguageGivesTheWindowItsTitle) {
  // Attached before start() so that the title has a window to go to when the language is set up.
  QQuickWindow window;
  app::service<app::WindowManager>().attach(&window);
  start();
  EXPECT_EQ(window.title(), app::service<app::LocaleModel>().appName());
  app::service<app::WindowManager>().attach(nullptr);
}

TEST_F(AppRootTest, PagesGoBackAndTheNotFoundPageReturnsHome) {
  start();
  app::navigate(QStringLiteral("store"), harness->root());
  ASSERT_NE(shown("pendingPage"), nullptr);
  EXPECT_EQ(textOf("pageTitleText"), app::service<app::LocaleModel>().translate("menu_plan"));
  EXPECT_EQ(shown("homeScreen"), nullptr) << "the page below is covered";
  ASSERT_TRUE(clickShown("pageBack"));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  EXPECT_EQ(shown("pageBack"), nullptr) << "nothing to go back to";

  // An unknown path does not leave the old page standing: the router shows the not-found page,
  // whose button leads back to /.
  router().go(QStringLiteral("/no/such/page"));
  ASSERT_NE(shown("notFoundPage"), nullptr);
  EXPECT_EQ(textOf("pageTitleText"), app::service<app::LocaleModel>().translate("error_404"));
  EXPECT_EQ(textOf("notFoundBody"), app::service<app::LocaleModel>().translate("error_404_body"));
  ASSERT_TRUE(clickShown("returnHome"));
  settle();
  EXPECT_EQ(router().currentPath(), "/");
  EXPECT_NE(shown("homeScreen"), nullptr);
}

class StorageNoticeTest : public AppRootTest {
 protected:
  // Flattens the top dialog's texts into one list, the main message first and the extra ones after
  // it. An empty list means that no dialog is open, which differs from a dialog with an empty
  // message: that would give one empty string.
  QStringList noticeMessages() {
    auto* d = topDialog();
    if (!d) return {};
    QStringList out;
    out << d->pageProperties().value("message").toString()
        << d->pageProperties().value("extraMessages").toStringList();
    return out;
  }
  app::AppStatusNotifier& flags() { return app::service<app::AppStatusNotifier>(); }
};

TEST_F(StorageNoticeTest, TheNoticeWaitsForTheRetryAndShowsOnce) {
  startProdLog();
  start();
  flags().setPrefsReadOnly();
  EXPECT_EQ(dialogCount(), 0) << "held back until the first retry fails";
  flags().releaseReadOnlyNotice();
  ASSERT_EQ(dialogCount(), 1);
  EXPECT_EQ(noticeMessages(),
            QStringList{app::service<app::LocaleModel>().translate("storage_unavailable_msg")});
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            app::service<app::LocaleModel>().translate("storage_unavailable_title"));
  EXPECT_EQ(topDialog()->pageProperties().value("titleColour").value<QColor>(),
            QColor::fromRgba(0xFFFBC02D));
  EXPECT_EQ(topDialog()->pageProperties().value("topSource").toString(),
            app::kNoticeIconUrl.toString());
  // Its own dismiss button closes it, through the root navigator.
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  EXPECT_EQ(dialogCount(), 0);
  // Either of these flags can open a notice by itself in a fresh world; here the one showing has
  // been used up.
  flags().setUserStoreGaveUp();
  flags().setLoginSaveFailed();
  EXPECT_EQ(dialogCount(), 0) << "once per process";
  settle(Milliseconds(100));
  EXPECT_TRUE(shelltest::prodLines().contains("sun"));
}

TEST_F(StorageNoticeTest, TheMessagesFollowTheFlags) {
  // The flags are set before the start-up screen installs the notice, which then looks once.
  struct Case {
    const char* name;
    std::function<void(app::AppStatusNotifier&)> set;
    QStringList keys;  // none: no dialog
  };
  const std::vector<Case> cases = {
      {"recovered at the first retry",
       [](auto& f) {
         f.setPrefsReadOnly();
         f.clearPrefsReadOnly();
       },
       {}},
      {"retrying the stored user", [](auto& f) { f.setUserStoreFailing(); }, {}},
      {"gave up",
       [](auto& f) {
         f.setUserStoreFailing();
         f.setUserStoreGaveUp();
       },
       {"storage_unavailable_login_msg", "storage_unavailable_msg"}},
      {"gave up and the save failed",
       [](auto& f) {
         // Alone, this flag gives the login_save text. Together with setUserStoreGaveUp() only the
         // login text appears, so the two are not shown side by side, and the order in which the
         // flags are set does not matter.
         f.setLoginSaveFailed();
         f.setUserStoreGaveUp();
       },
       {"storage_unavailable_login_msg", "storage_unavailable_msg"}},
      {"the save failed",
       [](auto& f) { f.setLoginSaveFailed(); },
       {"storage_unavailable_login_save_msg", "storage_unavailable_msg"}},
      {"preferences not saved",
       [](auto& f) { f.setPrefsSaveFailed(); },
       {"storage_unavailable_msg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notice shows once and flags stay set, so each case needs a fresh world; otherwise the
    // first case with a dialog would silence the later ones.
    shelltest::resetShellWorld();
    shelltest::registerShellFolders();
    c.set(flags());
    start();
    QStringList expected;
    for (const QString& k : c.keys) expected << app::service<app::LocaleModel>().translate(k);
    EXPECT_EQ(noticeMessages(), expected);
    // Drops this round's root before the next round resets the services it uses.
    harness.reset();
  }
}

TEST_F(StorageNoticeTest, AFlagSetWithoutAScreenShowsAtTheNextChangeWithOne) {
  // With no root loaded there is nowhere to open a dialog. The flag is remembered and the single
  // showing is not spent, but start() alone does not bring the notice up: it takes another flag
  // change, here setLoginSaveFailed().
  app::installStorageNotice();
  flags().setPrefsSaveFailed();
  EXPECT_EQ(dialogCount(), 0);
  start();  // the start-up screen's install is the second one: it does nothing
  EXPECT_EQ(dialogCount(), 0);
  flags().setLoginSaveFailed();
  EXPECT_EQ(dialogCount(), 1);
}

}  // namespace

#include "route_cases.h"
#include "shell_world.h"

#include "app/core/models/enums.h"
#include "app/core/service_locator.h"
#include "app/shell/navigate.h"
#include "app/shell/route_args.h"

#include <QJsonDocument>

namespace {

using app::Milliseconds;
using testsupport::map;
using testsupport::RouteCase;

// A user state that is signed in and records sign-outs.
class SignedInUser : public app::UserModel {
 public:
  bool isSignedIn() const override { return signedIn; }
  QCoro::Task<> signOut() override {
    ++signOuts;
    co_return;
  }
  // Changed by a test on the live object to simulate signing out without going through signOut().
  bool signedIn = true;
  int signOuts = 0;
};

// Gives each test a router past its start-up phase. start() puts up the start-up page and
// completeInit() lifts the redirect to it, so both must have run before a test's first location.
class RouterTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    router().start();
    router().completeInit();
  }
  // Prefers the shell's top page and falls back to the root navigator's when the shell is empty,
  // as it is after an unknown path. The tests thus need not know which navigator holds the page.
  app::RouteEntry* top() { return shellNav().top() ? shellNav().top() : rootNav().topPage(); }
};

// `go` replaces the stack by the route's own, `replace` swaps the top page, and with both false
// the route is pushed. `allowExternal` decides whether a name that is no route may be opened as a
// link.
app::NavigateOptions opts(bool go, bool replace, bool allowExternal = true, QVariant extra = {}) {
  app::NavigateOptions o;
  o.go = go;
  o.replace = replace;
  o.allowExternal = allowExternal;
  o.extra = std::move(extra);
  return o;
}

// Expected texts are taken from the running LocaleModel, so the checks hold in whichever language
// is active.
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

TEST_F(RouterTest, TheShellsRoutesReadTheirArgumentsAndAFeaturesRouteWaitsForItsReader) {
  // Each row holds the location, the extra, the expected route name, the properties that must be
  // there and those that must not. The store and login rows pass arguments and list them as
  // absent, since a pending route hands nothing on.
  const std::vector<RouteCase> cases = {
      {"/webPage", {}, "webPage", map({{"initUrl", ""}}), {}},
      // A feature's route opens pending and reads nothing until the feature registers it.
      {"/store?type=vip&devices=2", {}, "store", {}, {"type", "devices"}},
      {"/login", map({{"name", "ann"}}), "login", {}, {"name", "prev"}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.location);
    router().go(QString::fromLatin1(c.location), c.extra);
    app::RouteEntry* page = top();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->name(), QString::fromLatin1(c.name));
    EXPECT_TRUE(page->isPending());
    EXPECT_EQ(page->pageUrl(), app::kPendingPageUrl);
    const QVariantMap props = page->pageProperties();
    // Values are compared as text, so a row need not match the exact variant type. The key is
    // checked separately because an absent one would also read as an empty text, the very value
    // expected for "initUrl".
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      EXPECT_TRUE(props.contains(it.key())) << it.key().toStdString();
      EXPECT_EQ(props.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
    }
    for (const QString& key : c.absent) EXPECT_FALSE(props.contains(key)) << key.toStdString();
    // The shell holds the home page below every child route.
    EXPECT_EQ(shellNames(), (QStringList{"home", QString::fromLatin1(c.name)}));
  }
  // A registered reader reads the route, also for the table's own routes, with the page.
  router().registerPage(
      QStringLiteral("store"), QUrl(QStringLiteral("qrc:/store.qml")),
      [](const QVariantMap& a, const app::RouterState& s) {
        // The reader reports what it was given. With "/store?type=vip" the type comes from the
        // query and fromExtra is false; with the extra {"type": "svip"} it comes from there and
        // fromExtra is true.
        return QVariantMap{{"type", a.value("type")}, {"fromExtra", s.argumentsFromExtra()}};
      });
  router().go(QStringLiteral("/store?type=vip"));
  EXPECT_EQ(top()->pageUrl(), QUrl(QStringLiteral("qrc:/store.qml")));
  EXPECT_EQ(top()->pageProperties(), (QVariantMap{{"type", "vip"}, {"fromExtra", false}}));
  router().go(QStringLiteral("/store"), map({{"type", "svip"}}));
  EXPECT_EQ(top()->pageProperties(), (QVariantMap{{"type", "svip"}, {"fromExtra", true}}));
}

TEST_F(RouterTest, PagesThatAreBuiltReplaceThePendingPageAndOddRoutesGoToTheNotFoundPage) {
  router().registerPage(QStringLiteral("store"), QUrl(QStringLiteral("qrc:/store.qml")));
  router().registerPage(QStringLiteral("couponCenter"), QUrl(QStringLiteral("qrc:/coupons.qml")));
  router().go(QStringLiteral("/store?type=vip"));
  EXPECT_EQ(top()->pageUrl(), QUrl(QStringLiteral("qrc:/store.qml")));
  EXPECT_FALSE(top()->isPending());
  // Once a route has a real page, the properties handed to the view are the page's own; nothing is
  // added for a pending page.
  EXPECT_EQ(top()->viewProperties(), top()->pageProperties());
  // The redeem route is the coupon centre (on its second tab: the plans' reader).
  router().go(QStringLiteral("/redeem"));
  EXPECT_EQ(top()->pageUrl(), QUrl(QStringLiteral("qrc:/coupons.qml")));

  router().go(QStringLiteral("/luckySpin"));
  // The route is known by name, so it keeps its name and its place in the shell, but it shows the
  // not-found page.
  EXPECT_EQ(top()->name(), "luckySpin");
  EXPECT_EQ(top()->pageUrl(), app::kNotFoundPageUrl);

  router().go(QStringLiteral("/no/such/place"));
  // A path the table does not know leaves the shell empty; the not-found page stands on the root
  // navigator instead, and the path stays as it was asked for.
  EXPECT_EQ(shellNav().depth(), 0);
  EXPECT_EQ(rootNav().topPage()->pageUrl(), app::kNotFoundPageUrl);
  EXPECT_EQ(router().currentPath(), "/no/such/place");

  router().go(QStringLiteral("/home"));
  // "/home" gives a shell entry without a name, unlike "/", whose entry is called "home". Both
  // stand inside the shell frame.
  EXPECT_EQ(shellNames(), QStringList{QString()});
  EXPECT_EQ(rootNav().topPage()->pageUrl(), app::kShellFrameUrl);
  router().go(QStringLiteral("/"));
  EXPECT_EQ(shellNames(), QStringList{"home"});

  // The about page gets its logo's resolved path.
  router().go(QStringLiteral("/about"));
  EXPECT_TRUE(top()->pageProperties().value("logo").toString().startsWith("assets/images/"));
}

// Does not use the fixture, because that would complete initialisation before the redirects could
// be seen.
TEST(RouterStart, RedirectsKeepTheStartUpScreenUntilInitialisationCompletes) {
  shelltest::resetShellWorld();
  auto& r = app::service<app::AppRouter>();
  r.start();
  EXPECT_EQ(r.rootNavigator()->topPage()->name(), "init");
  // Until initialisation completes, a location without the "initialized" extra ends at "/init",
  // whichever page was asked for.
  r.go(QStringLiteral("/store"));
  EXPECT_EQ(r.currentPath(), "/init");
  r.go(QStringLiteral("/"));
  EXPECT_EQ(r.currentPath(), "/init");
  // The extra lets this one navigation through, although completeInit() has not been called yet.
  r.go(QStringLiteral("/"), QVariantMap{{"initialized", true}});
  EXPECT_EQ(r.currentPath(), "/");
  // Only the truth value counts.
  r.go(QStringLiteral("/store"), QVariantMap{{"initialized", "true"}});
  EXPECT_EQ(r.currentPath(), "/init");
  // The start-up page itself is turned to "/" when the extra says that initialisation is done.
  r.go(QStringLiteral("/init"), QVariantMap{{"initialized", true}});
  EXPECT_EQ(r.currentPath(), "/");
  // From here no extra is needed: the router remembers the completion and sends "/init" on to "/".
  r.completeInit();
  r.go(QStringLiteral("/init"));
  EXPECT_EQ(r.currentPath(), "/");
  // An empty start location and "/" both begin at the start-up page, while a specific one such as
  // "/store" is kept as given.
  EXPECT_EQ(app::AppRouter::initialLocation(QString()), "/init");
  EXPECT_EQ(app::AppRouter::initialLocation(QStringLiteral("/")), "/init");
  EXPECT_EQ(app::AppRouter::initialLocation(QStringLiteral("/store")), "/store");
  shelltest::resetShellWorld();
}

TEST_F(RouterTest, SignInRoutesRedirectToTheAccountWhileSignedIn) {
  // The factory wraps this same pointer in a unique_ptr, so the provider becomes the owner and the
  // factory may run only once; a second run would give one object two owners. The test keeps the
  // raw pointer to change the state later.
  auto* user = new SignedInUser;
  app::StateProvider<app::UserModel>::setFactory(
      [user] { return std::unique_ptr<app::UserModel>(user); });
  // The redirect also covers a route with a query: "/code?type=pass_set" ends at "/account" like
  // the plain ones.
  for (const char* route : {"/login", "/code?type=pass_set", "/register"}) {
    router().go(QString::fromLatin1(route));
    EXPECT_EQ(router().currentPath(), "/account") << route;
  }
  router().go(QStringLiteral("/"));
  // A redirected push still pushes: the account page lands on top of home, and the stack is not
  // replaced.
  router().push(QStringLiteral("/login"));
  EXPECT_EQ(shellNames(), (QStringList{"home", "account"}));
  // The sign-in state is read at each navigation, so the change takes effect at the next go()
  // without any notification.
  user->signedIn = false;
  router().go(QStringLiteral("/login"));
  EXPECT_EQ(router().currentPath(), "/login");
}

TEST_F(RouterTest, NavigateOpensRoutesWithItsAliases) {
  // The features' readers stand in, handing their arguments on, so that the aliases' show.
  auto arguments = [](const QVariantMap& a, const app::RouterState&) { return a; };
  router().registerRoute(QStringLiteral("nodes"), arguments);
  router().registerRoute(QStringLiteral("store"), arguments);
  router().go(QStringLiteral("/"));
  // The alias stands for a route plus an argument: "nodes-vip" opens "nodes" with the type "vip".
  app::navigate(QStringLiteral("nodes-vip"), &context);
  EXPECT_EQ(top()->name(), "nodes");
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "vip");
  // An explicit extra wins over the alias: "nodesvip" alone would mean "vip", but the extra's
  // "regular" reaches the page.
  app::navigate(QStringLiteral("nodesvip"), &context,
                opts(false, false, true, QVariantMap{{"type", "regular"}}));
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "regular");
  app::navigate(QStringLiteral("nodes-regular"), &context);
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "regular");
  app::navigate(QStringLiteral("store-vip"), &context);
  EXPECT_EQ(top()->name(), "store");
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "vip");
  app::navigate(QStringLiteral("account-manage"), &context);
  EXPECT_EQ(top()->name(), "accountManage");
  app::navigate(QStringLiteral("live-chat"), &context);
  EXPECT_EQ(top()->name(), "liveChatInApp");
  // Six names were pushed on top of home, which makes seven entries. Opening the same route again
  // adds another page and does not reuse the one below.
  EXPECT_EQ(shellNames(), (QStringList{"home", "nodes", "nodes", "nodes", "store", "accountManage",
                                       "liveChatInApp"}));

  // Replacing swaps the top page only, so the depth stays at seven with "faq" in the place of
  // "liveChatInApp".
  app::navigate(QStringLiteral("faq"), &context, opts(false, true));
  EXPECT_EQ(shellNames().last(), "faq");
  EXPECT_EQ(shellNav().depth(), 7);
  app::navigate(QStringLiteral("luckySpin"), &context);
  EXPECT_EQ(top()->pageUrl(), app::kNotFoundPageUrl);
  // With `go` the seven pages are dropped and only home and the new page remain.
  app::navigate(QStringLiteral("coupon-center"), &context, opts(true, false));
  EXPECT_EQ(shellNames(), (QStringList{"home", "couponCenter"}));
  // "home" replaces the whole stack, whatever the options.
  app::navigate(QStringLiteral("faq"), &context);
  app::navigate(QStringLiteral("home"), &context, opts(false, true));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  // The QR pages are not opened by name: their names are no routes of navigate.
  app::navigate(QStringLiteral("qrLoginDisplay"), &context, opts(false, false, false));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  // Without a context nothing happens.
  app::navigate(QStringLiteral("store"), nullptr);
  EXPECT_EQ(shellNames(), QStringList{"home"});
  // Known aliases are turned into the route's name. A name without an alias comes back unchanged,
  // and the match minds upper and lower case: "Store" does not become "store".
  EXPECT_EQ(app::normalizeRouteName(QStringLiteral("tour-reset")), "toursReset");
  EXPECT_EQ(app::normalizeRouteName(QStringLiteral("Store")), "Store");
}

// Counts the prompts and notes the `quiet` flag of each repair run, so a test can tell opening the
// prompt from starting the repair. Both calls finish at once.
class RecordingRepair : public app::NetworkRepairService {
 public:
  QCoro::Task<> showRepairNetworkDialog(QPointer<QObject>) override {
    ++prompts;
    co_return;
  }
  QCoro::Task<bool> repairNetwork(QPointer<QObject>, bool quiet) override {
    runs << quiet;
    co_return true;
  }
  int prompts = 0;
  QList<bool> runs;
};

// Notes the context it is called with and answers that the deletion was not confirmed, so nothing
// follows from it.
class RecordingDeletion : public app::AccountDeletionService {
 public:
  QCoro::Task<bool> confirmAccountDeletion(QPointer<QObject> context) override {
    contexts << context.data();
    co_return false;
  }
  QList<QObject*> contexts;
};

TEST_F(RouterTest, NavigateRunsTheSpecialActions) {
  auto sink = std::make_shared<app::RecordingAnalyticsSink>();
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>(sink));
  auto* user = new SignedInUser;
  app::StateProvider<app::UserModel>::setFactory(
      [user] { return std::unique_ptr<app::UserModel>(user); });
  router().go(QStringLiteral("/faq"));

  app::navigate(QStringLiteral("logout"), &context);
  settle();
  EXPECT_EQ(user->signOuts, 1);
  // Signing out alone leaves the user on the current page; with `replace`, as in the next call,
  // the stack goes back to home.
  EXPECT_EQ(shellNames(), (QStringList{"home", "faq"}));
  app::navigate(QStringLiteral("logout"), &context, opts(false, true));
  settle();
  EXPECT_EQ(user->signOuts, 2);
  EXPECT_EQ(shellNames(), QStringList{"home"});

  // Services of later folders.
  app::navigate(QStringLiteral("repair-network"), &context);
  settle();
  ASSERT_NE(topDialog(), nullptr) << "a missing service is reported";
  router().closeDialog();
  auto repair = std::make_shared<RecordingRepair>();
  app::ServiceLocator::instance().registerSingleton<app::NetworkRepairService>(repair);
  // Both spellings, "repairnetwork" and "repairNetwork", lead to the same action, hence two
  // prompts.
  app::navigate(QStringLiteral("repairnetwork"), &context);
  settle();
  app::navigate(QStringLiteral("repairNetwork"), &context);
  settle();
  EXPECT_EQ(repair->prompts, 2) << "the action opens the service's prompt";
  EXPECT_TRUE(repair->runs.isEmpty()) << "the prompt decides whether the repair runs";

  auto deletion = std::make_shared<RecordingDeletion>();
  app::ServiceLocator::instance().registerSingleton<app::AccountDeletionService>(deletion);
  app::navigate(QStringLiteral("deleteAccount"), &context);
  // The service gets the very context that navigate() was given. No settling is needed here,
  // because the call reaches it before navigate() returns.
  EXPECT_EQ(deletion->contexts, QList<QObject*>{&context});

  // Notices: the remote notices, or "no_notice".
  app::service<app::RemoteConfig>().keyMap.insert("home_popup", "Home news");
  // An empty notice counts as none: of the two settings only "Home news" is shown, and no extra
  // message is added for the other.
  app::service<app::RemoteConfig>().keyMap.insert("shop_popup", "");
  app::navigate(QStringLiteral("notice"), &context);
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_EQ(topDialog()->pageUrl(), app::kAppDialogUrl);
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), "Home news");
  EXPECT_TRUE(topDialog()->pageProperties().value("extraMessages").toStringList().isEmpty());
  router().closeDialog(true);
  // Without remote notices the dialog still opens, with the "no_notice" text as its message.
  app::service<app::RemoteConfig>().keyMap.clear();
  app::navigate(QStringLiteral("notice"), &context);
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), tr("no_notice"));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("notice_contact_title"));
  router().closeDialog();
  int notices = 0;
  // The comparison adds 1 for each matching event. Both openings are counted, with and without
  // notices to show.
  for (const auto& e : sink->events()) notices += e.name == "show_all_notices";
  EXPECT_EQ(notices, 2);

  // The backup-domain panel of the content folder, once it is there.
  app::navigate(QStringLiteral("backup-domain"), &context);
  // Without the registered view the dialog opens all the same, just without a source for its
  // children. After registerView() the same action hands the panel's address over.
  EXPECT_FALSE(topDialog()->pageProperties().contains("childrenSource"));
  router().closeDialog();
  router().registerView(QStringLiteral("BackupDomainPanel"),
                        QUrl(QStringLiteral("qrc:/panel.qml")));
  app::navigate(QStringLiteral("backupDomain"), &context);
  EXPECT_EQ(topDialog()->pageProperties().value("childrenSource").toString(), "qrc:/panel.qml");
  router().closeDialog();
}

TEST_F(RouterTest, ToursResetRemovesTheCountersAndTheSeenToursOnConfirm) {
  auto sink = std::make_shared<app::RecordingAnalyticsSink>();
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>(sink));
  auto prefs =
      std::make_shared<app::PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
  app::ServiceLocator::instance().registerSingleton(prefs);
  // Stores a value under the key; later checks ask only whether the key exists. The write runs as
  // a coroutine, so settle() has to follow before the store is read.
  auto put = [&](const QString& key) {
    auto body = [&]() -> QCoro::Task<> { co_await prefs->setInt(key, 2); };
    body();
  };
  // Runs over the whole list of pop-up ids, so that an id added to it is covered here without a
  // change to the test.
  for (app::PopupId id : app::kPopupIds) put(app::popupCountKey(id));
  put(QStringLiteral("tours"));
  // A key that has nothing to do with tours, to show that the reset removes its own keys and does
  // not clear the store.
  put(QStringLiteral("kept"));
  settle();
  router().go(QStringLiteral("/faq"));

  app::navigate(QStringLiteral("tour-reset"), &context);
  settle();
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_EQ(topDialog()->pageUrl(), app::kConfirmListDialogUrl);
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("tours_reset"));
  EXPECT_EQ(topDialog()->pageProperties().value("confirmLabel").toString(), tr("reset"));
  EXPECT_EQ(topDialog()->pageProperties().value("textItems").toList().size(), 1);
  router().closeDialog();  // cancelled
  settle();
  // Opening the dialog must not remove anything yet; the removal waits for the confirmation.
  EXPECT_TRUE(prefs->containsKey("tours"));

  app::navigate(QStringLiteral("toursReset"), &context);
  settle();
  router().closeDialog(true);
  settle();
  for (app::PopupId id : app::kPopupIds) EXPECT_FALSE(prefs->containsKey(app::popupCountKey(id)));
  // Puts one counter back after the full reset, in order to check that resetPopupCount() removes a
  // single counter on its own.
  put(app::popupCountKey(app::PopupId::homeNotice));
  settle();
  app::resetPopupCount(app::PopupId::homeNotice);
  settle();
  EXPECT_FALSE(prefs->containsKey(app::popupCountKey(app::PopupId::homeNotice)));
  EXPECT_FALSE(prefs->containsKey("tours"));
  EXPECT_TRUE(prefs->containsKey("kept"));
  // The test began on "/faq", so a confirmed reset also brings the user back to home.
  EXPECT_EQ(shellNames(), QStringList{"home"});
  int resets = 0;
  for (const auto& e : sink->events()) resets += e.name == "tours_reset";
  // The dialog was opened twice but confirmed once, and only the confirmation is reported.
  EXPECT_EQ(resets, 1);
}

TEST_F(RouterTest, OtherNamesOpenAsLinksWhenExternalLinksAreAllowed) {
  auto sink = std::make_shared<app::RecordingAnalyticsSink>();
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>(sink));
  router().go(QStringLiteral("/faq"));
  // With `replace` the link is opened outside the application and the stack behind it returns to
  // home, so the "faq" page does not stay.
  app::navigate(QStringLiteral("https://example.org/help"), &context, opts(false, true));
  settle();
  EXPECT_EQ(openedUrls, QStringList{"https://example.org/help"});
  EXPECT_EQ(shellNames(), QStringList{"home"});
  ASSERT_FALSE(sink->events().isEmpty());
  EXPECT_EQ(sink->events().last().name, "launch_url_route");

  // External links are not allowed here, so the address is neither opened nor turned into a page.
  // The list of opened addresses is checked further down, together with the refused schemes.
  app::navigate(QStringLiteral("https://example.org/other"), &context, opts(false, false, false));
  settle();
  // Only http, https and mailto leave the application; anything else comes back as a route.
  app::navigate(QStringLiteral("file:///etc/passwd"), &context);
  app::navigate(QStringLiteral("javascript:alert(1)"), &context);
  app::navigate(QStringLiteral("#store"), &context);
  settle();
  // Still only the first address: the "file" and "javascript" ones were refused. "#store" is no
  // link either, but it names a route and so opens the store page on top of home.
  EXPECT_EQ(openedUrls, QStringList{"https://example.org/help"});
  EXPECT_EQ(shellNames(), (QStringList{"home", "store"}));
  app::navigate(QStringLiteral("mailto:help@example.org"), &context);
  settle();
  EXPECT_EQ(openedUrls.last(), "mailto:help@example.org");
}

TEST_F(RouterTest, TheLoggerWritesShownRoutesAndTheTrailKeepsTheLastOne) {
  // The trail writes to a file, so its folder must exist, and the trail must be open before the
  // first route is shown.
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  QDir().mkpath(dir);
  auto open = [&]() -> QCoro::Task<> { co_await app::service<app::SessionTrail>().open(dir); };
  open();
  settle();
  startProdLog();
  router().go(QStringLiteral("/"));
  router().push(QStringLiteral("/store"));
  router().pushReplacement(QStringLiteral("/faq"));
  // Going back shows the home page again, and that counts as a shown route: it gives the fourth
  // "nav" line and makes "home" the trail's last route.
  shellNav().pop();
  router().showDialog(app::kAppDialogUrl);  // dialogs have no name: not written
  router().closeDialog();
  // Waits longer than the other tests, so that the log and the trail have reached their files
  // before these are read.
  settle(Milliseconds(100));
  QStringList nav;
  // The log may hold other lines as well, so only those beginning with "nav " are compared, in the
  // order written.
  for (const QString& l : shelltest::prodLines())
    if (l.startsWith("nav ")) nav << l;
  EXPECT_EQ(nav, (QStringList{"nav home", "nav store", "nav faq", "nav home"}));
  const auto trail = QJsonDocument::fromJson(
      testsupport::readText(app::service<app::SessionTrail>().file()).toUtf8());
  EXPECT_EQ(trail["current"]["route"].toString(), "home");
}

TEST(RouterAnalytics, PageRoutesAreReportedAsScreenViews) {
  shelltest::resetShellWorld();
  // The sink is registered before the router is first asked for, since the observers depend on the
  // analytics service having a back end.
  auto sink = std::make_shared<app::RecordingAnalyticsSink>();
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>(sink));
  auto& r = app::service<app::AppRouter>();
  r.start();
  r.completeInit();
  r.go(QStringLiteral("/"));
  r.push(QStringLiteral("/store"));
  r.showDialog(app::kAppDialogUrl);
  r.closeDialog();  // a dialog's pop shows no new page
  r.shellNavigator()->pop();
  QStringList views;
  for (const auto& e : sink->events())
    if (e.name == "screen_view")
      views << QString::fromStdString(e.value["screen_name"].get<std::string>());
  // "init" comes from start(), "home" and "store" from the two navigations, and the last "home"
  // from the pop that uncovers it. The dialog adds nothing, neither when it opens nor when it
  // closes.
  EXPECT_EQ(views, (QStringList{"init", "home", "store", "home"}));
  shelltest::resetShellWorld();
  // Without an analytics back end there is no observer.
  app::ServiceLocator::instance().registerSingleton(std::make_shared<app::AnalyticsService>());
  EXPECT_TRUE(app::analyticsRouteObservers().empty());
}

TEST_F(RouterTest, TheExtraTravelsThroughTheRouteInformation) {
  app::StoreCredit credit;
  credit.number = QStringLiteral("SC-1");
  credit.planName = Json{{"en", "Year"}};
  credit.message = QStringLiteral("hi");
  credit.time = QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC);
  // A function cannot be written as data, so the encoder has to leave this entry out and still
  // keep its neighbours.
  const app::RouteCallback callback{[](const QVariantList&) { return QVariant(); }};
  // Makes the route hand its arguments on unread, so the restored card can be looked up in the
  // page properties.
  shelltest::readArgumentsAsGiven({"giftCode"});
  router().go(QStringLiteral("/giftCode"), map({{"card", QVariant::fromValue(credit)},
                                                {"onDone", QVariant::fromValue(callback)},
                                                {"n", 3}}));
  const QVariantMap state = router().routeInformationState();
  EXPECT_EQ(state.value("codec").toString(), "custom");
  const QVariantMap encoded = state.value("encoded").toMap();
  EXPECT_FALSE(encoded.contains("onDone"));
  // The type name stored beside the fields tells the decoder which record to build. Plain values
  // such as the 3 under "n" travel without one.
  EXPECT_EQ(encoded.value("card").toMap().value("__type").toString(), "StoreCredit");
  EXPECT_EQ(encoded.value("n").toInt(), 3);

  // Leaves the page first, so the card checked below can only come from the encoded state and not
  // from the page that was still open.
  router().go(QStringLiteral("/"));
  router().restoreRouteInformation(QStringLiteral("/giftCode"), state);
  const auto card = top()->pageProperties().value("card").value<app::StoreCredit>();
  EXPECT_EQ(card.number, "SC-1");
  EXPECT_EQ(card.planName, credit.planName);
  EXPECT_EQ(card.message, credit.message);
  ASSERT_TRUE(card.time.has_value());
  // Compares the moments and not the QDateTime objects, so the check does not depend on how the
  // time is written or in which zone it comes back.
  EXPECT_EQ(card.time->toMSecsSinceEpoch(), credit.time->toMSecsSinceEpoch());
}

TEST(RouteCodec, EncodesTypedRecordsAndDecodesThemBack) {
  app::Access access;
  access.oid = "O1";
  access.type = QStringLiteral("vip");
  access.end = QDateTime(QDate(2026, 2, 1), QTime(0, 0), Qt::UTC);
  // The country code is left empty on purpose, to see how an absent optional field is carried.
  const app::PhoneNumber phone{QStringLiteral("+8613800138000"), QStringLiteral("+86"),
                               std::nullopt};
  const app::RouteCallback callback{[](const QVariantList&) { return QVariant(); }};
  const QVariant value = QVariantMap{
      {"list", QVariantList{QVariant::fromValue(callback), QVariant::fromValue(phone), 1}},
      {"access", QVariant::fromValue(access)},
      {"cb", QVariant::fromValue(callback)},
      {"text", "t"},
      {"none", QVariant()},
  };
  const QVariantMap encoded = app::encodeRouteExtra(value).toMap();
  // In a map the callback's entry disappears, so "cb" is not among the keys, while the empty value
  // under "none" keeps its key. The keys come sorted, as QVariantMap keeps them.
  EXPECT_EQ(encoded.keys(), (QStringList{"access", "list", "none", "text"}));
  const QVariantList list = encoded.value("list").toList();
  ASSERT_EQ(list.size(), 3);
  // In a list the callback leaves an invalid value in its place and is not removed. The list keeps
  // its three entries, and the phone number stays at index 1.
  EXPECT_FALSE(list[0].isValid());
  EXPECT_EQ(list[1].toMap(), (QVariantMap{{"__type", "PhoneNumber"},
                                          {"phoneNumber", "+8613800138000"},
                                          {"dialCode", "+86"},
                                          {"isoCode", QVariant()}}));
  EXPECT_EQ(encoded.value("access").toMap().value("__type").toString(), "Access");

  const QVariantMap decoded = app::decodeRouteExtra(encoded).toMap();
  // Decoding must give back the typed record itself and not the map with its type name; the absent
  // country code returns as an empty optional.
  EXPECT_EQ(decoded.value("list").toList()[1].value<app::PhoneNumber>(), phone);
  const app::Access back = decoded.value("access").value<app::Access>();
  EXPECT_EQ(back.oid, access.oid);
  EXPECT_EQ(back.type, "vip");
  EXPECT_EQ(back.end->toMSecsSinceEpoch(), access.end->toMSecsSinceEpoch());
  EXPECT_EQ(decoded.value("text").toString(), "t");
  // Records with missing values give empty fields.
  EXPECT_EQ(app::decodeRouteExtra(QVariantMap{{"__type", "PhoneNumber"}}).value<app::PhoneNumber>(),
            app::PhoneNumber{});
  // A type name without fields still decodes to a record, here one whose number is an empty text.
  EXPECT_EQ(app::decodeRouteExtra(QVariantMap{{"__type", "StoreCredit"}})
                .value<app::StoreCredit>()
                .number,
            "");
}

}  // namespace

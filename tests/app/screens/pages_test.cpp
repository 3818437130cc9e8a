// The menu pages show the configured menus; the bottom bar's entries and selection; the
// language switch runs its steps in order and every visible text follows; the settings and
// about pages.

#include "app/backend/api_client.h"
#include "app/backend/host_state.h"
#include "app/core/analytics.h"
#include "app/core/models/user_record.h"
#include "app/core/tray.h"
#include "app/core/window_manager.h"
#include "app/screens/shell_pages.h"
#include "app/screens/tray_menu.h"
#include "app/shell/shell_services.h"

#include "../shell/shell_world.h"

#include <algorithm>

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>

namespace {

// A user model answered from two public fields. currentUser() gives a pointer into the model
// itself, so it holds only while the model lives. A test can sign the user out halfway by clearing
// signedIn, and the record stays in place.
class SignedInUser : public app::UserModel {
 public:
  app::UserRecord record;
  bool signedIn = true;
  QList<bool> refreshes;  // the "devices" option of each status refresh
  const app::UserRecord* currentUser() const override { return signedIn ? &record : nullptr; }
  bool isSignedIn() const override { return signedIn; }
  // Notes the option and finishes without suspending, so the order in refreshes is the order of
  // the calls. It does not touch the API client: a test that needs a fetch time has to stamp it
  // itself.
  QCoro::Task<app::UserRecord> refreshStatus(app::StatusRefreshOptions options) override {
    refreshes << options.devices;
    co_return record;
  }
};

// Puts a recording tray and a recording analytics sink in place of the real ones on top of the
// shell world, so tests can read what the app handed to either.
class PagesTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    auto recording = std::make_unique<app::RecordingTray>();
    // The raw pointer is taken before the unique_ptr is moved away below. The locator then owns
    // the tray and the fixture only borrows it.
    tray = recording.get();
    app::ServiceLocator::instance().forget<app::TrayService>();
    app::ServiceLocator::instance().registerSingleton<app::TrayService>(std::move(recording));
    // The sink is shared between the fixture and the analytics service, which is how events() can
    // read the calls afterwards.
    sink = std::make_shared<app::RecordingAnalyticsSink>();
    app::ServiceLocator::instance().registerSingleton(
        std::make_shared<app::AnalyticsService>(sink));
    // The tests compare English texts such as "Hello, visitor", so the language is fixed here. The
    // Chinese table is loaded ahead for the tests that switch to it.
    app::service<app::LocaleModel>().setLanguage("en");
    app::service<app::LocaleModel>().loadShippedTable("zh_hans");
  }
  void TearDown() override { ShellWorld::TearDown(); }

  // Writes straight into the config's key map, and a second call for the same key replaces the
  // value. The menus follow only after loadMenus() has run again.
  void setRemote(const QString& key, const QString& value) {
    app::service<app::RemoteConfig>().keyMap.insert(key, value);
  }
  // Starts the load as a coroutine and lets settle() carry it on, with the task held in a local
  // meanwhile. Call it after setRemote(), because the load is what turns the configured JSON into
  // menus.
  void loadMenus() {
    auto body = []() -> QCoro::Task<> { co_await app::service<app::AppMenus>().load(); };
    auto task = body();
    settle();
  }
  // Opens the root and a page on it.
  void open(const QString& route) {
    // The root is settled before the route is asked for, and the page is settled before the
    // capture, so that lookups made after open() find the finished page.
    loadRoot();
    settle();
    router().goNamed(route);
    settle();
    harness->capture();
  }
  // Every visible text of the shown pages, by object tree order.
  QStringList visibleTexts() {
    QStringList out;
    // The lambda calls itself, which needs a named std::function captured by reference. It visits
    // an item before its children, so a parent's text comes before the texts inside it.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      // Returning here skips the whole subtree. An item's visibility in Qt Quick includes that of
      // its parents, so nothing below a hidden item could be visible. Opacity plays no part: a
      // fully transparent text is still listed.
      if (!item->isVisible()) return;
      // Matched by class name because QQuickText is declared in a private Qt header. inherits()
      // accepts derived classes too, so the labels of Qt Quick Controls are found as well.
      if (item->inherits("QQuickText")) {
        const QString t = item->property("text").toString();
        if (!t.isEmpty()) out << t;
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(harness->root());
    return out;
  }
  // Gives the values of the matching calls in the order they were logged. Without a match the list
  // is empty, and value(0) on it then yields a default Json instead of failing.
  QList<Json> events(const QString& name) const {
    QList<Json> out;
    for (const auto& c : sink->calls)
      if (c.kind == QLatin1String("event") && c.name == name) out << c.value;
    return out;
  }

  app::RecordingTray* tray = nullptr;
  std::shared_ptr<app::RecordingAnalyticsSink> sink;
};

TEST_F(PagesTest, TheMainMenuShowsTheConfiguredRegionsAndTheSignInAction) {
  // The first region is empty on purpose: it must give neither a row nor a divider. The one
  // divider expected below stands between the second region (store, faq) and the third (about).
  setRemote(
      "menu_regions",
      R"([[], [{"route": "store", "title": "Plans {{app}}"}, {"route": "faq"}], [{"route": "about", "color": "0xFF112233"}]])");
  loadMenus();
  const QVariantList rows = app::menuRegionRows();
  QStringList keys;
  // Flattens the rows to one word each, "-" for a divider and the key for an entry, so a single
  // comparison checks content, order and the places of the dividers.
  for (const QVariant& r : rows)
    keys << (r.toMap().value("divider").toBool() ? QString("-")
                                                 : r.toMap().value("key").toString());
  EXPECT_EQ(keys, (QStringList{"menu_store", "menu_faq", "-", "menu_about"}))
      << "no divider before the first entry shown";

  open("menu");
  ASSERT_NE(shown("menuPage"), nullptr) << harness->warningText().toStdString();
  for (const char* key : {"menu_store", "menu_faq", "menu_about", "route_action"})
    EXPECT_NE(shown(key), nullptr) << key;
  const QStringList texts = visibleTexts();
  EXPECT_TRUE(
      std::any_of(texts.begin(), texts.end(),
                  [](const QString& t) { return t.startsWith("Plans ") && !t.contains("{{"); }))
      << "the title's placeholders are filled: " << texts.join(" | ").toStdString();
  // Nobody is signed in here, so the action at the end of the menu must carry the login title. The
  // next test checks the same label for a signed-in user.
  EXPECT_EQ(textOf("routeActionLabel"),
            app::service<app::LocaleModel>().translate(app::menuTitleKey("login")));
  ASSERT_TRUE(clickShown("menu_faq"));
  EXPECT_EQ(shellNames().last(), "faq");
  EXPECT_FALSE(shellNames().contains("menu")) << "a tap replaces the stack";
  harness->savePng("app.screens", "menu_page");
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(PagesTest, ASignedInUserSeesTheSignOutAction) {
  // The factory has to be in place before open() builds the root, otherwise the pages would come
  // up with another user model and show the login action.
  app::StateProvider<app::UserModel>::setFactory(
      [] { return std::unique_ptr<app::UserModel>(new SignedInUser); });
  open("menu");
  EXPECT_EQ(textOf("routeActionLabel"),
            app::service<app::LocaleModel>().translate(app::menuTitleKey("logout")));
}

TEST_F(PagesTest, TheAccountMenuFillsItsTrailingTexts) {
  // Four regions: two tiles, an empty one, the deletion entry alone, and a last tile. The trailing
  // word "share" is replaced by the user's points, while "v1" is not a known word here and comes
  // through as written.
  setRemote(
      "account_menus",
      R"([[{"route": "myPlans"}, {"route": "faq", "trailing": "share"}], [], [{"route": "deleteAccount"}], [{"route": "about", "trailing": "v1"}]])");
  loadMenus();
  app::UserRecord user;
  user.point = 42;
  // The time of day is there to be dropped: 2027-03-04 10:00 must appear as the bare date
  // 2027-03-04.
  user.endTime = QDateTime(QDate(2027, 3, 4), QTime(10, 0));
  user.name = "138 0013 8000";
  // Writes each tile as key=trailingText and each gap as "gap". A row may lack either part: a
  // missing "tiles" value becomes an empty list and adds nothing.
  auto tilesOf = [](const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) {
      const QVariantMap m = r.toMap();
      if (m.contains("gap")) out << "gap";
      for (const QVariant& t : m.value("tiles").toList())
        out << t.toMap().value("key").toString() + "=" + t.toMap().value("trailingText").toString();
    }
    return out;
  };
  // With deletion off, its region loses its only tile but keeps its gap, hence two gaps in a row.
  // The region configured as empty adds no gap, which is why the call below, with deletion on,
  // also has two gaps and not three.
  EXPECT_EQ(tilesOf(app::accountMenuRows(&user, false)),
            (QStringList{"account_myPlans=2027-03-04", "account_faq=42", "gap", "gap",
                         "account_about=v1"}));
  // Without a user the texts fall back: the plan's date becomes the "not_applicable" text and the
  // points become 0. The deletion tile has no trailing text at all.
  EXPECT_EQ(tilesOf(app::accountMenuRows(nullptr, true)),
            (QStringList{
                "account_myPlans=" + app::service<app::LocaleModel>().translate("not_applicable"),
                "account_faq=0", "gap", "account_deleteAccount=", "gap", "account_about=v1"}));
  EXPECT_EQ(app::accountUserName(&user), "13800138000") << "a phone number is shown normalised";
  app::UserRecord named;
  named.name = "demo";
  EXPECT_EQ(app::accountUserName(&named), "demo");
  EXPECT_EQ(app::accountUserName(nullptr), "");

  open("accountMenu");
  ASSERT_NE(shown("accountMenuPage"), nullptr) << harness->warningText().toStdString();
  EXPECT_NE(shown("account_myPlans"), nullptr);
  EXPECT_EQ(shown("account_deleteAccount"), nullptr) << "hidden while the deletion switch is off";
  EXPECT_EQ(textOf("accountGreeting"), "Hello, visitor");
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(PagesTest, TheUnbindEntryCountsTheDevicesAgainstTheCurrentPlan) {
  setRemote("account_menus", R"([[{"route": "unbind"}]])");
  loadMenus();
  struct Case {
    std::optional<qint64> devices;
    std::optional<qint64> planDevices;  // the linked owned plan's device count, none: no plan
    const char* text;
  };
  // The text is devices/allowed and needs both numbers, with an allowance above zero. Zero devices
  // in use still counts, so 0 of 1 gives "0/1", whereas 2 devices on a plan allowing 0 gives an
  // empty text.
  const Case cases[] = {
      {2, 5, "2/5"},         {0, 1, "0/1"}, {2, 0, ""},  // a plan that allows no device
      {2, std::nullopt, ""},                             // no current plan
      {std::nullopt, 5, ""},                             // no device count in the record
  };
  for (const Case& c : cases) {
    app::UserRecord user;
    user.deviceCount = c.devices;
    if (c.planDevices) {
      app::Access plan;
      plan.link = *c.planDevices;
      user.currentAccess = plan;
    }
    // value(0) on an empty list gives an invalid variant, which turns into an empty map and then
    // an empty tile list. A missing row therefore fails the size check below instead of crashing.
    const QVariantList tiles =
        app::accountMenuRows(&user, false).value(0).toMap().value("tiles").toList();
    // The tile itself stays in the menu in every case; only its trailing text may be empty.
    ASSERT_EQ(tiles.size(), 1);
    EXPECT_EQ(tiles[0].toMap().value("trailingText").toString().toStdString(), c.text)
        << c.devices.value_or(-1) << " " << c.planDevices.value_or(-1);
  }
  // The same holds with no user at all: the trailing text is empty, not "0/0".
  EXPECT_EQ(app::accountMenuRows(nullptr, false)
                .value(0)
                .toMap()
                .value("tiles")
                .toList()
                .value(0)
                .toMap()
                .value("trailingText")
                .toString(),
            "");
}

TEST_F(PagesTest, OpeningTheAccountMenuFetchesTheDeviceListWhenDue) {
  auto* user = new SignedInUser;
  // The factory passes ownership of the one object to the model's holder while the test keeps the
  // raw pointer to read refreshes and to flip signedIn. The object can be handed over only once.
  app::StateProvider<app::UserModel>::setFactory(
      [user] { return std::unique_ptr<app::UserModel>(user); });
  app::userModel();
  auto api = std::make_shared<app::BackendApiClient>();
  app::ServiceLocator::instance().registerSingleton<app::ApiClient>(api);
  app::service<app::HostState>().domainsResolved = true;

  app::service<app::ShellPages>().refreshAccountDevicesIfDue();
  settle();
  EXPECT_EQ(user->refreshes, QList<bool>({true})) << "never fetched: due";
  // The fake's refresh leaves the client untouched, so the fetch is stamped by hand. The waits
  // that follow are measured from this moment.
  api->markFetched("user_status", std::nullopt, false, "_device");
  settle(std::chrono::seconds(59));
  app::service<app::ShellPages>().refreshAccountDevicesIfDue();
  settle();
  EXPECT_EQ(user->refreshes.size(), 1) << "fetched 59 s ago: not due";
  // 59 s and another 2 s make 61 s since the stamp. The two checks place the limit between 59 and
  // 61 seconds without pinning the exact second.
  settle(std::chrono::seconds(2));
  app::service<app::ShellPages>().refreshAccountDevicesIfDue();
  settle();
  EXPECT_EQ(user->refreshes.size(), 2);
  user->signedIn = false;
  // The stamp is old enough again by now, so being due cannot be what holds the refresh back: only
  // the sign-out can.
  settle(std::chrono::seconds(61));
  app::service<app::ShellPages>().refreshAccountDevicesIfDue();
  settle();
  EXPECT_EQ(user->refreshes.size(), 2) << "nobody signed in";
}

TEST_F(PagesTest, TheContactPageShowsOneTilePerContactEntry) {
  loadMenus();
  open("contact");
  ASSERT_NE(shown("contactMenuPage"), nullptr) << harness->warningText().toStdString();
  // The expected tiles are taken from the loaded menus themselves, so the test needs no fixed list
  // and keeps working when the default contact entries change.
  for (const QVariant& v : app::service<app::AppMenus>().contactMenus())
    EXPECT_NE(shown("contact_" + v.toMap().value("route").toString()), nullptr)
        << v.toMap().value("route").toString().toStdString();
  // The tiles of a line are spread evenly: the same space before, between and after them.
  QQuickItem* tiles = shown("contactTiles");
  ASSERT_NE(tiles, nullptr);
  // Container and tiles are both mapped to scene coordinates, because their own positions are
  // relative to different parents and could not be compared directly.
  const QRectF area(tiles->mapToScene(QPointF(0, 0)), QSizeF(tiles->width(), tiles->height()));
  QList<QRectF> firstLine;
  for (const QVariant& v : app::service<app::AppMenus>().contactMenus()) {
    QQuickItem* tile = shown("contact_" + v.toMap().value("route").toString());
    ASSERT_NE(tile, nullptr);
    const QRectF r(tile->mapToScene(QPointF(0, 0)), QSizeF(tile->width(), tile->height()));
    // The first entry sets the line, and a tile whose top is within one pixel of it belongs to the
    // same line. Tiles that wrapped to a later line are left out of the spacing check.
    if (firstLine.isEmpty() || qAbs(r.top() - firstLine.first().top()) < 1) firstLine << r;
  }
  ASSERT_GE(firstLine.size(), 2);
  // The gaps are measured between neighbours, so the tiles must be in order from left to right,
  // whatever the order of the menu entries.
  std::sort(firstLine.begin(), firstLine.end(),
            [](const QRectF& a, const QRectF& b) { return a.left() < b.left(); });
  const double before = firstLine.first().left() - area.left();
  const double after = area.right() - firstLine.last().right();
  // Without this check, tiles packed edge to edge would pass, since all the gaps would be equal at
  // zero. As an example, two tiles of 90 in a width of 300 leave 120, which makes three gaps of
  // 40.
  EXPECT_GT(before, 1);
  EXPECT_NEAR(before, after, 1);
  for (int i = 1; i < firstLine.size(); ++i)
    EXPECT_NEAR(firstLine[i].left() - firstLine[i - 1].right(), before, 1) << i;
  harness->savePng("app.screens", "contact_page");
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

// The tour service as the pages call it.
class RecordingTours : public app::FeatureTourService {
 public:
  // The location is read during the call, so an entry such as "home@/" tells which page asked and
  // what was on screen at that moment.
  void requestTour(QString page) override {
    pages << page;
    where << page + QLatin1Char('@') + app::service<app::AppRouter>().currentLocation();
  }
  QStringList pages, where;  // the page, and the page, "@" and the location shown then
};

TEST_F(PagesTest, PagesAskForTheirTourWhenTheyComeUpAndHomeEachTimeItIsBack) {
  auto tours = std::make_shared<RecordingTours>();
  // Registered before the root is loaded, since home asks for its tour while starting and that
  // first request would otherwise be missed.
  app::ServiceLocator::instance().registerSingleton<app::FeatureTourService>(tours);
  loadRoot();
  settle();
  ASSERT_NE(shown("homeScreen"), nullptr);
  // Home asks as it starts (and again as its dependencies settle: the tour shows once).
  EXPECT_TRUE(tours->where.contains("home@/"));
  router().goNamed("setting");
  settle();
  router().goNamed("contact");
  settle();
  EXPECT_EQ(tours->where.count("setting@/setting"), 1);
  EXPECT_EQ(tours->where.count("contact@/contact"), 1);
  // The two prefixes stand for /setting and /contact, the locations visited above. A home page
  // lying underneath must not ask while one of them is shown.
  for (const QString& w : tours->where)
    EXPECT_FALSE(w.startsWith("home@/s") || w.startsWith("home@/c")) << "not over another page";
  // Back to home (the tours' reset opens it again): home asks again, over itself.
  const qsizetype before = tours->pages.count("home");
  router().goNamed("home");
  settle();
  EXPECT_GT(tours->pages.count("home"), before);
  EXPECT_EQ(tours->where.last(), QStringLiteral("home@/"));
}

TEST_F(PagesTest, TheBottomBarSelectsTheEntryOfTheLocation) {
  // The order gives the indexes used below: topSites 0, store 1, home 2, setting 3.
  setRemote(
      "bottom_navbar_menus",
      R"([[{"route": "topSites"}, {"route": "store"}, {"route": "home"}, {"route": "setting"}]])");
  loadMenus();
  const QVariantList entries = app::buildNavigationItems();
  ASSERT_EQ(entries.size(), 4);
  struct Case {
    const char* location;
    int index;
  };
  // A location matches by whole path segments, with the query ignored: /store/pay?x=1 belongs to
  // store, but /storeFront merely begins with the same letters and gives -1. Both "/" and "/home"
  // stand for the home entry.
  for (const Case c : {Case{"/", 2}, Case{"/home", 2}, Case{"/store", 1}, Case{"/store/pay?x=1", 1},
                       Case{"/storeFront", -1}, Case{"/setting?tab=2", 3}, Case{"/about", -1}})
    EXPECT_EQ(app::navigationItemIndex(c.location, entries), c.index) << c.location;

  open("store");
  ASSERT_NE(shown("bottomNavBar"), nullptr) << "the Tivara family shows the bar";
  EXPECT_EQ(shown("bottomNavBar")->property("selectedIndex").toInt(), 1);
  router().goNamed("about");
  settle();
  EXPECT_EQ(shown("bottomNavBar")->property("selectedIndex").toInt(), 1)
      << "a page outside the bar keeps the selection";
  ASSERT_TRUE(clickShown("nav_setting"));
  EXPECT_EQ(shellNames().last(), "setting");
  EXPECT_EQ(shown("bottomNavBar")->property("selectedIndex").toInt(), 3);
  harness->savePng("app.screens", "bottom_bar");

  // The reload is needed for the bar to see the new configuration. The shown page is not opened
  // again, so the bar has to go away by itself.
  setRemote("bottom_navbar_menus", R"([[{"route": "home"}]])");
  loadMenus();
  settle();
  EXPECT_EQ(shown("bottomNavBar"), nullptr) << "one entry: no bar";
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(PagesTest, TheLanguageSwitchRunsItsStepsInOrder) {
  QStringList steps;
  // A local class cannot use the variables of the function around it, so the list comes in through
  // the constructor.
  class RecordedSteps : public app::LanguageChangeSteps {
   public:
    explicit RecordedSteps(QStringList& steps) : steps_(steps) {}
    // The hooks write down the language in force when they run. "before en" followed by "after
    // zh_hans" shows that the change itself falls between the two.
    void beforeAppContextChange() override {
      steps_ << "before " + app::service<app::LocaleModel>().language();
    }
    void afterAppContextChange() override {
      steps_ << "after " + app::service<app::LocaleModel>().language();
    }
    // Both coroutines finish without suspending, so the list shows the order in which the switch
    // calls its steps, not the order in which they happen to complete.
    QCoro::Task<> refreshTranslations(QString code) override {
      steps_ << "translations " + code;
      co_return;
    }
    QCoro::Task<> loadRegions() override {
      steps_ << "regions";
      co_return;
    }

   private:
    QStringList& steps_;
  };
  app::ServiceLocator::instance().registerSingleton<app::LanguageChangeSteps>(
      std::make_shared<RecordedSteps>(steps));
  QQuickWindow window;
  app::service<app::WindowManager>().attach(&window);
  router().setRootContext(&context);
  QObject::connect(&app::service<app::LocaleModel>(), &app::LocaleModel::changed, &context,
                   [&] { steps << "notified"; });
  // Gives the config a copy for the new language in advance, so that the switch has something to
  // make current; greeting_key is read back below.
  app::service<app::RemoteConfig>().perLanguageConfig.insert(
      "zh_hans", Json{{"config", {{"greeting_key", "你好"}}}});

  // The window title and the last tray entry are read inside the callback. The recorded line thus
  // proves that both were already in the new language when the callback ran.
  app::switchLanguage("zh_hans", [&](const QString& code) {
    steps << "changed " + code + " title " + window.title() + " tray " +
                 (tray->menu.isEmpty() ? "" : tray->menu.last().label);
  });
  settle();
  ASSERT_GE(steps.size(), 6) << steps.join(" | ").toStdString();
  // Only the first five steps have a fixed order. The regions may load at any point after them, so
  // that step is looked for separately.
  EXPECT_EQ(steps.mid(0, 5),
            (QStringList{"before en", "after zh_hans",
                         "changed zh_hans title " + app::service<app::LocaleModel>().appName() +
                             " tray 退出",
                         "notified", "translations zh_hans"}))
      << steps.join(" | ").toStdString();
  EXPECT_TRUE(steps.contains("regions"));
  EXPECT_EQ(app::service<app::RemoteConfig>().language, "zh_hans");
  EXPECT_EQ(app::service<app::RemoteConfig>().value("greeting_key", ""), "你好")
      << "the remote copy of the language is current";
  EXPECT_EQ(events("lang_code_switch").size(), 1);
  EXPECT_EQ(events("lang_code_switch").value(0), (Json{{"type", "zh_hans"}}));

  // The same language again, and an unknown one: nothing changes, the event is still logged.
  steps.clear();
  app::switchLanguage("zh_hans");
  app::switchLanguage("fr");
  settle();
  EXPECT_TRUE(steps.isEmpty()) << steps.join(" | ").toStdString();
  EXPECT_EQ(app::service<app::LocaleModel>().language(), "zh_hans");
  // One event from the real switch and two from the calls that changed nothing make three.
  EXPECT_EQ(events("lang_code_switch").size(), 3);
  // The window is a local of this test, so the manager has to let go of it before it is destroyed.
  app::service<app::WindowManager>().attach(nullptr);
  router().setRootContext(nullptr);
}

TEST_F(PagesTest, EveryVisibleTextFollowsTheLanguage) {
  // The English texts that Chinese says differently: none may stay on screen after the switch.
  auto table = [](const QString& code) {
    QFile f(testsupport::sourceDir() + "/assets/l10n/" + code + ".json");
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
  };
  const QJsonObject en = table("en"), zh = table("zh_hans");
  // A text counts only when both tables have its key and the two texts differ. Words that are the
  // same in both languages may stay on screen and must not be reported.
  QSet<QString> englishOnly;
  for (auto it = en.begin(); it != en.end(); ++it)
    if (zh.contains(it.key()) && zh.value(it.key()).toString() != it.value().toString())
      englishOnly << it.value().toString();

  open("languages");
  ASSERT_NE(shown("languagesPage"), nullptr) << harness->warningText().toStdString();
  const QStringList before = visibleTexts();
  EXPECT_TRUE(before.contains("Languages")) << before.join(" | ").toStdString();
  ASSERT_TRUE(clickShown("language_zh_hans"));
  settle();
  harness->capture();
  const QStringList after = visibleTexts();
  EXPECT_TRUE(after.contains("语言")) << after.join(" | ").toStdString();
  // The message that confirms the switch is itself in the new language, so it must be built after
  // the change and not before.
  EXPECT_EQ(textOf("languageSnackText"), "语言已切换为简体中文");
  for (const QString& t : after)
    EXPECT_FALSE(englishOnly.contains(t)) << "still English: " << t.toStdString();
  harness->savePng("app.screens", "languages_zh_hans");

  // The pages opened after the switch are in the new language too.
  for (const char* route : {"setting", "about", "menu"}) {
    router().goNamed(route);
    settle();
    harness->capture();
    for (const QString& t : visibleTexts())
      EXPECT_FALSE(englishOnly.contains(t)) << route << " still English: " << t.toStdString();
  }
  // The snack bar was raised by the click on the language entry, and the page changes since then
  // did not remove it by force. A further four seconds are enough for its text to be cleared.
  settle(std::chrono::milliseconds(4000));
  EXPECT_TRUE(app::service<app::ShellPages>().snackText().isEmpty())
      << "the snack bar goes after 4 s";
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(PagesTest, TheSettingsPageHidesTheCountryRowByTheRemoteRule) {
  app::service<app::LocaleModel>().setManualCountry("US");
  struct Case {
    const char* hidden;
    bool shown;
  };
  // The rule is a list separated by "|" and compared without regard to case, so "us|ca" hides the
  // row for US. "CA" names another country and leaves it shown, "all" hides it for everyone, and
  // an empty rule hides nothing.
  for (const Case c :
       {Case{"", true}, Case{"us|ca", false}, Case{"CA", true}, Case{"all", false}}) {
    setRemote("country_setting_hidden", c.hidden);
    EXPECT_EQ(app::countryRowHidden("US"), !c.shown) << c.hidden;
  }
  // The loop ends with "all" in force, which would hide the country row that the page is about to
  // be checked for.
  setRemote("country_setting_hidden", "");
  open("setting");
  ASSERT_NE(shown("settingsPage"), nullptr) << harness->warningText().toStdString();
  EXPECT_NE(shown("settingRoutingMode"), nullptr);
  EXPECT_NE(shown("settingLanguage"), nullptr);
  ASSERT_NE(shown("settingCountry"), nullptr);
  // The routing mode's row shows the mode's text, never a key.
  const QVariantMap modeRow = app::service<app::ShellPages>().settingsRows().first().toMap();
  EXPECT_EQ(modeRow.value("key"), "settingRoutingMode");
  // Translation keys are written with underscores, so one in the text would mean that a key had
  // come through untranslated. An empty text would pass this check, hence the separate one for
  // emptiness.
  EXPECT_FALSE(modeRow.value("value").toString().contains('_'))
      << modeRow.value("value").toString().toStdString();
  EXPECT_FALSE(modeRow.value("value").toString().isEmpty());
  bool named = false;
  for (const QString& t : visibleTexts()) named |= t == "United States";
  EXPECT_TRUE(named) << "the chosen country's name: " << visibleTexts().join(" | ").toStdString();
  harness->savePng("app.screens", "settings_page");
  ASSERT_TRUE(clickShown("settingLanguage"));
  EXPECT_EQ(shellNames().last(), "languages");
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(PagesTest, TheAboutPageHidesTheUpdateButtonInReviewMode) {
  open("about");
  ASSERT_NE(shown("aboutPage"), nullptr) << harness->warningText().toStdString();
  EXPECT_NE(shown("aboutUpdateCheck"), nullptr);
  EXPECT_EQ(textOf("aboutVersion"), "Version " + app::service<app::RemoteConfig>().version());
  // The toolkit's outlined button, as wide as its label on a small screen, not a full-width bar.
  QQuickItem* update = shown("aboutUpdateCheck");
  ASSERT_NE(update, nullptr);
  // The half pixel allows for rounding. A button stretched across the page would be wider than its
  // implicit width and fail here.
  EXPECT_LE(update->width(), update->implicitWidth() + 0.5);
  EXPECT_LT(update->width(), 300);
  EXPECT_GE(update->height(), 50);
  harness->savePng("app.screens", "about_page");
  app::service<app::RemoteConfig>().appReviewSwitch = true;
  // The switch is written on the config object, and bump() then makes the page that is already
  // open read its values again.
  app::service<app::ShellPages>().bump();
  settle();
  EXPECT_EQ(shown("aboutUpdateCheck"), nullptr);
  app::service<app::RemoteConfig>().appReviewSwitch = false;
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace

// The popular-sites panel in virtual time (countdown, pauses, page mode), its layout rules, the
// parental lock's filter and prompt, the empty state, the bookmarks section with its gestures
// and drops, the address bar, the share card and the share-and-earn dialog, in every theme.

#include "app/content/content_settings.h"
#include "app/content/sites/bookmark_store.h"
#include "app/content/sites/top_sites.h"
#include "app/content/sites/top_sites_panel.h"
#include "app/core/core_settings.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/parental_lock_service.h"
#include "app/shell/snack_bar.h"

#include "content_world.h"

#include <QSignalSpy>

namespace {

using contenttest::ContentWorld;

// Builds one catalogue record. The three base fields are written first and `more` after them, so
// an entry in `more` with the same key replaces the base value.
Json site(const char* title, const char* link, const char* categories,
          std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json s{{"title", title}, {"field_links", link}, {"field_category", categories}};
  for (const auto& [k, v] : more) s[k] = v;
  return s;
}

// Fixture for the tests that need the app around the panel. A test typically starts the stack,
// serves a catalogue, sets remote flags if it needs them, and only then opens the panel, because
// the panel starts loading its sites as soon as it is opened.
class PanelTest : public ContentWorld {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lock below is built on its `prefs`. The lock is
    // registered before the router starts, so pages built later can find it.
    ContentWorld::SetUp();
    lock = std::make_shared<app::ShellParentalLockService>(prefs);
    app::ServiceLocator::instance().registerSingleton<app::ParentalLockService>(lock);
    app::AppRouter& router = app::service<app::AppRouter>();
    router.start();
    router.completeInit();
  }
  // Both language lists get the same records, so the result does not depend on which of the two is
  // in use. The fetch marks are cleared after the records are replaced, which lets a second call
  // within a test change what the next load brings, as the empty-state test does.
  void serve(Json records) {
    contents().records["top-sites"] = Json{{"en", records}, {"zh-hans", records}};
    contents().pictures["*"] = Json{{"width", 64}, {"height", 64}};  // square logos
    api->clearFetchMarks();
  }
  // Logos from the stack's content proxy; "Tools" has none (an empty box of the logo's size).
  Json catalogue() const {
    // The records cover the cases the tests tell apart: three promoted sites (Video, News, Tools),
    // one age-restricted site that shares Media with an unrestricted one, and one site whose whole
    // category is restricted. Changing a flag here changes the expected lists in the lock test.
    return Json::array({
        site("Video", "https://video.test/", "Media",
             {{"promote", "yes"}, {"field_logo", "/logos/video.png"}}),
        site("Photo", "https://photo.test/", "Media",
             {{"field_age_restricted", "true"},
              {"body", "<p>Pictures</p>"},
              {"field_logo", "/logos/photo.png"}}),
        site("News", "https://news.test/", "News",
             {{"promote", "yes"}, {"body", "<p>Daily</p>"}, {"field_logo", "/logos/news.png"}}),
        site("Late", "https://late.test/", "Late",
             {{"field_category_restricted", "true"}, {"field_logo", "/logos/late.png"}}),
        site("Tools", "https://tools.test/", "Tools", {{"promote", "yes"}}),
    });
  }
  // Waits until every site logo on screen has come through the image cache.
  void waitForLogos() {
    std::function<void(QQuickItem*, QList<QQuickItem*>&)> collect = [&](QQuickItem* item,
                                                                        QList<QQuickItem*>& out) {
      if (item->objectName() == QLatin1String("siteLogoImage")) out << item;
      for (QQuickItem* child : item->childItems()) collect(child, out);
    };
    // ASSERT in a void helper leaves only this helper. When the wait fails, the failure is
    // recorded but the calling test carries on.
    ASSERT_TRUE(waitUntil([&] {
      QList<QQuickItem*> logos;
      collect(harness->root(), logos);
      // Only a logo that has a source and is still loading holds the wait up. An image that
      // failed, or one without a source, counts as finished, so a broken picture does not block
      // here.
      for (QQuickItem* logo : logos)
        if (logo->property("source").toUrl().isValid() &&
            logo->property("status").toInt() == 2 /* Image.Loading */)
          return false;
      return true;
    }));
    settle();
  }
  // Loads the panel and returns once its sites and logos have settled, or returns nullptr when the
  // QML does not load. Callers assert on the result because the other helpers dereference the
  // panel. The wait uses EXPECT since gtest's ASSERT cannot be used in a function that returns a
  // value.
  QQuickItem* openPanel(bool onConnect) {
    QQuickItem* item = load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/TopSitesPanel.qml"),
                            {{"afterConnect", onConnect}});
    if (!item) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return !panel()->loading(); }));
    settle();
    waitForLogos();  // before virtual time runs past the pictures' time-out
    return item;
  }
  // Read from the current root on each call, so a test that opens the panel several times talks to
  // the latest one. A spy or pointer taken before a reopening still refers to the earlier panel.
  app::TopSitesPanelState* panel() const {
    return harness->root()->property("panelState").value<app::TopSitesPanelState*>();
  }
  // Gives access to the list and the loading calls that the tests need beyond the general store
  // interface. The cast is unchecked and holds only while the registered store is a
  // ContentBookmarkStore.
  app::ContentBookmarkStore& bookmarks() {
    return static_cast<app::ContentBookmarkStore&>(app::bookmarkStore());
  }
  // Clicks through the window rather than calling a handler, so the item has to be non-null, laid
  // out and not covered at its centre. Settling afterwards lets the effects of the click show
  // before the next check.
  void press(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(&harness->window(), button, Qt::NoModifier, at);
    settle();
  }
  // Drags from the middle of one item to the middle of another (or a point of the window).
  void drag(QQuickItem* from, QPoint to) {
    const QPoint start = from->mapToScene(QPointF(from->width() / 2, from->height() / 2)).toPoint();
    QTest::mousePress(&harness->window(), Qt::LeftButton, Qt::NoModifier, start);
    // Ten moves rather than one jump, so the drag distance is passed while the button is held.
    // From (0, 0) to (100, 50) the first move goes to (10, 5) and the tenth lands exactly on the
    // target.
    for (int i = 1; i <= 10; ++i)
      QTest::mouseMove(&harness->window(), start + (to - start) * i / 10);
    // The moves are worked off before the release, so the target under the pointer is known when
    // the drop happens.
    settle();
    QTest::mouseRelease(&harness->window(), Qt::LeftButton, Qt::NoModifier, to);
    settle();
  }
  QPoint centreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  // Kept by its concrete type so that a test can ask the lock itself whether it is active, apart
  // from what the panel shows.
  std::shared_ptr<app::ShellParentalLockService> lock;
};

TEST(SiteLayoutRules, ChooserAndTileSizes) {
  // The two values fit a share of 35% with a ceiling of 250: 300 gives 105, while 1000 would give
  // 350 and is held at 250.
  EXPECT_EQ(app::SiteLayout::chooserMaxWidth(1000), 250);
  EXPECT_EQ(app::SiteLayout::chooserMaxWidth(300), 105);
  struct Case {
    double width;
    int perLine;
  };
  // Widths 200 and 120 both give 5, so narrow panels keep five tiles and shrink them instead of
  // dropping to fewer.
  for (const Case& c : std::initializer_list<Case>{{400, 7}, {200, 5}, {500, 9}, {120, 5}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(app::SiteLayout::tilesPerLine(c.width), c.perLine);
  }
  // The widths fit gaps of 8 between tiles: seven tiles leave six gaps, so (400 - 48) / 7, and
  // five tiles leave four gaps, so (200 - 32) / 5 = 33.6.
  EXPECT_DOUBLE_EQ(app::SiteLayout::tileWidth(400), (400.0 - 48) / 7);
  EXPECT_DOUBLE_EQ(app::SiteLayout::tileWidth(200), 33.6);
}

TEST_F(PanelTest, OnConnectTheCountShowsThirtyAndClosesAtThirtyOneSeconds) {
  startContentStack();
  serve(catalogue());
  ASSERT_NE(openPanel(true), nullptr);
  // The spy is attached before time is moved on, so a close that came too early would be counted
  // as well.
  QSignalSpy closing(panel(), &app::TopSitesPanelState::closing);
  EXPECT_TRUE(panel()->counting());
  EXPECT_EQ(panel()->secondsLeft(), 30);
  EXPECT_TRUE(find("countdownText")->isVisible());
  EXPECT_EQ(panel()->onConnectLabelKey(), "not_show_sites_again");
  // Thirty ticks take the count from 30 to 0. Zero is a value the user still sees for a second, so
  // closing has to wait for the thirty-first tick.
  settle(app::Milliseconds(30000));
  EXPECT_EQ(panel()->secondsLeft(), 0);
  EXPECT_EQ(closing.count(), 0);
  // Choosing a category does not touch the count.
  panel()->selectCategory("News");
  settle(app::Milliseconds(1000));
  EXPECT_EQ(closing.count(), 1) << "the tick after 0 closes the panel";
}

TEST_F(PanelTest, OpenedAsTheHomeOpensItAfterAConnectItPopsItsOwnRoute) {
  startContentStack();
  serve(catalogue());
  // The home's connect: navigate with the extra map {afterConnect: true}.
  app::NavigateOptions options;
  options.extra = QVariantMap{{"afterConnect", true}};
  app::navigate(QStringLiteral("topSites"), &root, options);
  settle();
  app::AppRouter& router = app::service<app::AppRouter>();
  // Held in a QPointer because popping the route may destroy the entry. The last check accepts
  // either outcome, a destroyed entry or a different route on top.
  QPointer<app::RouteEntry> entry = router.shellNavigator()->top();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pageUrl().toString(), "qrc:/qt/qml/Plenvik/Content/TopSitesPanel.qml");
  EXPECT_EQ(entry->pageProperties().value("afterConnect"), true);
  // The route's view, as its route view shows it.
  ASSERT_NE(load(entry->pageUrl().toString(), entry->pageProperties()), nullptr);
  // The test loads the view itself, so it has to hand over the route entry too. The panel closes
  // by popping this entry, and the count would otherwise have no route to act on.
  harness->root()->setProperty("routeEntry", QVariant::fromValue(entry.data()));
  ASSERT_TRUE(waitUntil([&] { return !panel()->loading(); }));
  settle();
  waitForLogos();
  EXPECT_TRUE(panel()->counting());
  const app::LocaleModel& texts = app::service<app::LocaleModel>();
  // The expected text is put together from the same locale keys, so the check holds in whichever
  // language the test runs.
  EXPECT_EQ(find("countdownText")->property("text").toString(),
            texts.text("seconds_till_dismiss",
                       {{"seconds", "30"}, {"second_unit", texts.text("second_unit")}}));
  settle(app::Milliseconds(30000));
  EXPECT_EQ(router.shellNavigator()->top(), entry.data()) << "0 is still shown";
  settle(app::Milliseconds(1000));
  EXPECT_TRUE(!entry || router.shellNavigator()->top() != entry.data())
      << "the tick after 0 pops the panel's route";
}

TEST_F(PanelTest, StayOpenAndEditingPauseTheCountWhichRestartsFromThirty) {
  startContentStack();
  serve(catalogue());
  ASSERT_NE(openPanel(true), nullptr);
  QSignalSpy closing(panel(), &app::TopSitesPanelState::closing);
  settle(app::Milliseconds(10000));
  EXPECT_EQ(panel()->secondsLeft(), 20);
  // Ticking the box stops the count at 20, hides its text, stores the choice and logs one event.
  // Unticking it later starts again from 30, not from the 20 that were left.
  panel()->setStayOpen(true);
  EXPECT_FALSE(panel()->counting());
  EXPECT_FALSE(find("countdownText")->isVisible());
  settle();
  harness->capture();  // the ticked box
  harness->savePng(QStringLiteral("app.content"), QStringLiteral("top-sites-stay-open"));
  EXPECT_EQ(prefs->get(app::pref::kSitesStayOpen), true);
  ASSERT_EQ(events("sites_stay_open").size(), 1);
  // Twice the full count passes, which shows that the timer is really stopped and not merely
  // hidden.
  settle(app::Milliseconds(60000));
  EXPECT_EQ(closing.count(), 0);
  // Two reasons can hold the count: stay open and editing. Ending the editing must not resume it
  // while stay open still holds.
  app::bookmarkStore().setEditing(true);
  settle();
  EXPECT_FALSE(panel()->counting()) << "with stay open, editing changes nothing";
  app::bookmarkStore().setEditing(false);
  settle();
  EXPECT_FALSE(panel()->counting());
  panel()->setStayOpen(false);
  EXPECT_EQ(panel()->secondsLeft(), 30);
  // Five seconds are used up first, so the 30 seen after the editing proves a restart. A plain
  // resume would show 25.
  settle(app::Milliseconds(5000));
  app::bookmarkStore().setEditing(true);
  settle();
  EXPECT_FALSE(panel()->counting());
  // Back or Escape while editing end the editing and keep the panel.
  EXPECT_TRUE(panel()->interceptBack());
  EXPECT_FALSE(app::bookmarkStore().editing());
  EXPECT_FALSE(panel()->interceptBack()) << "a second back closes";
  EXPECT_TRUE(panel()->counting());
  EXPECT_EQ(panel()->secondsLeft(), 30);
  app::bookmarkStore().setEditing(true);
  settle();
  // Escape is sent as a real key press, so this also checks that the key reaches the panel and not
  // just that the state object answers correctly.
  QTest::keyClick(&harness->window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(app::bookmarkStore().editing());

  // A panel opened with stay open stored starts paused.
  await(prefs->set(app::pref::kSitesStayOpen, true));
  ASSERT_NE(openPanel(true), nullptr);
  EXPECT_FALSE(panel()->counting());
}

TEST_F(PanelTest, PageModeHasNoCountdownAndItsOwnLabel) {
  startContentStack();
  serve(catalogue());
  ASSERT_NE(openPanel(false), nullptr);
  EXPECT_FALSE(panel()->counting());
  EXPECT_FALSE(find("stayOpenRow")->isVisible());
  EXPECT_EQ(panel()->onConnectLabelKey(), "not_show_sites_again_on_connect");
  EXPECT_TRUE(panel()->showOnConnect());
  // The argument is the tick of a box worded as "do not show again", so the sense is reversed:
  // passing true turns showing off and stores false.
  panel()->setShowOnConnect(true);
  EXPECT_FALSE(panel()->showOnConnect());
  EXPECT_EQ(prefs->get(app::pref::kShowSitesOnConnect), false);
  // The route reads the flag from the home's extra map only.
  app::AppRouter& router = app::service<app::AppRouter>();
  app::RouterState fromHome;
  fromHome.extra = QVariantMap{{"afterConnect", true}};
  EXPECT_EQ(router.buildPage("topSites", fromHome).properties.value("afterConnect"), true);
  // A link can carry only text in its query, and that text is ignored here. Opening the page from
  // a link with afterConnect=true therefore starts no countdown.
  app::RouterState fromLink;
  fromLink.query = QVariantMap{{"afterConnect", "true"}};
  EXPECT_EQ(router.buildPage("topSites", fromLink).properties.value("afterConnect"), false);
}

TEST_F(PanelTest, TheLockHidesRestrictedSitesAndTheCategoryPromptOffersIt) {
  startContentStack();
  serve(catalogue());
  // The prompt is configured remotely and has to be set before the panel is used. The lock itself
  // is still off here, so the restricted sites are on show at first.
  remote({{"parental_lock_status", "on"}, {"parental_lock_popup", "all"}});
  ASSERT_NE(openPanel(false), nullptr);
  // The featured group leads, followed by the categories in the order in which the catalogue first
  // names them. Media appears once although two sites carry it.
  EXPECT_EQ(panel()->categories(), (QStringList{"featured", "Media", "News", "Late", "Tools"}));
  panel()->selectCategory("Late");
  settle();
  app::Navigator* root = app::service<app::AppRouter>().rootNavigator();
  ASSERT_TRUE(root->top() && root->top()->isDialog()) << "the lock is offered first";
  // A pop without a value counts as a dismissal. The chosen category is still opened, so declining
  // the lock does not keep the user out.
  root->pop();  // dismissed
  settle();
  EXPECT_EQ(panel()->selectedCategory(), "Late");
  const QList<Json> prompts = events("parental_lock_popup");
  ASSERT_EQ(prompts.size(), 1);
  EXPECT_EQ(backendtest::q(prompts[0]["result"]), "dismiss");

  // Accepting turns the lock on: the restricted category goes and the selection moves.
  panel()->selectCategory("Media");
  settle();
  ASSERT_TRUE(root->top() && root->top()->isDialog());
  root->pop(true);
  settle();
  EXPECT_TRUE(lock->isActive());
  // Late goes because its only site is restricted by category. Media stays because Video is left
  // in it after Photo is hidden.
  EXPECT_EQ(panel()->categories(), (QStringList{"featured", "Media", "News", "Tools"}));
  // Asking for a category that is no longer offered falls back to the featured group instead of
  // leaving an empty selection.
  panel()->selectCategory("Late");
  settle();
  EXPECT_EQ(panel()->selectedCategory(), "featured") << "Late is no longer offered";
  QStringList featured;
  for (const QVariant& s : panel()->sites()) featured << s.toMap().value("title").toString();
  // Featured holds the sites marked as promoted, in catalogue order. None of the three is
  // restricted, so the lock takes nothing away here.
  EXPECT_EQ(featured, (QStringList{"Video", "News", "Tools"}));
  panel()->selectCategory("Media");
  settle();
  QStringList media;
  for (const QVariant& s : panel()->sites()) media << s.toMap().value("title").toString();
  EXPECT_EQ(media, QStringList{"Video"}) << "the age-restricted site is hidden";
  EXPECT_FALSE(root->top()->isDialog()) << "no prompt while the lock is on";
}

TEST_F(PanelTest, AnEmptyCatalogueShowsTheEmptyStateAndItsRefresh) {
  startContentStack();
  serve(Json::array());
  ASSERT_NE(openPanel(false), nullptr);
  EXPECT_TRUE(panel()->catalogueEmpty());
  EXPECT_TRUE(find("topSitesEmpty")->isVisible());
  // The catalogue is filled only after the empty state has been seen, so the sites that appear can
  // only come from the refresh button.
  serve(catalogue());
  press(find("topSitesRefresh"));
  ASSERT_TRUE(waitUntil([&] { return !panel()->catalogueEmpty() && !panel()->loading(); }));
  EXPECT_FALSE(panel()->categories().isEmpty());
}

TEST_F(PanelTest, TheBookmarksSectionEditsByGesturesAndTakesDroppedSites) {
  startContentStack();
  serve(catalogue());
  remote({{"bookmark_default",
           R"([{"key": "white", "title": "White", "link": "https://white.test/", "logo": ""}])"}});
  // The default bookmark arrives through the remote config, and the load is awaited so that the
  // strip already has its tile when the panel opens.
  awaitDone(bookmarks().load());
  ASSERT_NE(openPanel(false), nullptr);
  QQuickItem* strip = find("bookmarksStrip");
  ASSERT_NE(strip, nullptr);
  EXPECT_FALSE(app::bookmarkStore().editing());

  // A right click on the section starts editing; a click on a bookmark then removes it.
  press(find("bookmarksTitle"), Qt::RightButton);
  EXPECT_TRUE(app::bookmarkStore().editing());
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(openPanel(false), nullptr);
    press(find("bookmarksTitle"), Qt::RightButton);
    ASSERT_TRUE(app::bookmarkStore().editing());
    waitForLogos();
    harness->capture();
    harness->savePng(QStringLiteral("app.content"),
                     QStringLiteral("bookmarks-editing-%1").arg(theme));
  }
  // The loop opened the panel again for each theme, so the strip found earlier belongs to a panel
  // that has been replaced.
  strip = find("bookmarksStrip");
  press(find("bookmarkTile0"));
  EXPECT_TRUE(bookmarks().bookmarks().empty());
  // Removing a default bookmark also stores its key. The remote list still names it, so the key is
  // what marks it as deleted by the user.
  EXPECT_EQ(prefs->get(app::pref::kDeletedDefaultBookmarkKeys), QStringList{"white"});
  press(find("bookmarksTitle"));
  EXPECT_FALSE(app::bookmarkStore().editing()) << "a click on the section ends editing";

  // Dragging a featured tile onto the strip adds it and ends editing.
  QQuickItem* tile = find("siteTile");
  ASSERT_NE(tile, nullptr);
  drag(tile, centreOf(strip));
  ASSERT_EQ(bookmarks().bookmarks().size(), 1u);
  EXPECT_EQ(app::toQString(bookmarks().bookmarks()[0]["link"]), "https://video.test/");
  EXPECT_FALSE(app::bookmarkStore().editing());
  // A drop elsewhere ends the editing it started.
  drag(tile, QPoint(200, 700));
  EXPECT_FALSE(app::bookmarkStore().editing());
  EXPECT_EQ(bookmarks().bookmarks().size(), 1u);
  // A right click on a site starts editing; a click then toggles its bookmark.
  press(tile, Qt::RightButton);
  EXPECT_TRUE(app::bookmarkStore().editing());
  // The site is already in the list from the drop, so the first click removes it and the second
  // adds it back. Each click has its own message, so the snack bar is read between them.
  press(tile);
  EXPECT_TRUE(bookmarks().bookmarks().empty());
  EXPECT_EQ(app::service<app::SnackBar>().text(),
            app::service<app::LocaleModel>().translate("bookmark_removed_msg"));
  press(tile);
  EXPECT_EQ(bookmarks().bookmarks().size(), 1u);
  EXPECT_EQ(app::service<app::SnackBar>().text(),
            app::service<app::LocaleModel>().translate("bookmark_added_msg"));
  // Editing has to end first, because a click on a bookmark removes it while editing and opens its
  // link otherwise.
  app::bookmarkStore().setEditing(false);
  settle();
  press(find("bookmarkTile0"));
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened.last(), "https://video.test/");
  // The one event belongs to the opening just made. The earlier click that removed the default
  // bookmark in editing mode logged none.
  EXPECT_EQ(events("bookmark_tap").size(), 1);
}

TEST_F(PanelTest, TheAddDialogNeedsAnAddress) {
  startContentStack();
  awaitDone(bookmarks().load());
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/BookmarkAddDialog.qml")), nullptr);
    settle();
    EXPECT_TRUE(find("bookmarkUrlRequired")->isVisible());
    // Called by name on the root, past the button, so the check covers the function itself: it has
    // to refuse an empty address even when something other than the button calls it.
    QMetaObject::invokeMethod(harness->root(), "confirm");
    settle();
    EXPECT_TRUE(bookmarks().bookmarks().empty()) << "grey and inert without an address";
    find("bookmarkUrlField")->setProperty("text", "   ");
    settle();
    EXPECT_TRUE(find("bookmarkUrlRequired")->isVisible()) << "blanks count as empty";
    find("bookmarkUrlField")->setProperty("text", "https://added.test/");
    find("bookmarkNameField")->setProperty("text", "  Added ");
    settle();
    EXPECT_FALSE(find("bookmarkUrlRequired")->isVisible());
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("bookmark-add-%1").arg(theme));
  }
  // Confirmed once, after the loop, with the fields left by the last theme. Confirming inside the
  // loop would fill the store and break the check for an empty list in the next round.
  QMetaObject::invokeMethod(harness->root(), "confirm");
  settle();
  ASSERT_EQ(bookmarks().bookmarks().size(), 1u);
  // The name was typed with blanks on both sides, and they are cut off before it is stored.
  EXPECT_EQ(app::toQString(bookmarks().bookmarks()[0]["title"]), "Added");
}

TEST_F(PanelTest, ThePanelInEveryTheme) {
  startContentStack();
  serve(catalogue());
  remote({{"bookmark_default",
           R"([{"key": "white", "title": "White", "link": "https://white.test/", "logo": ""},
               {"key": "wide", "title": "Wide", "link": "https://wide.test/", "logo": ""}])"}});
  awaitDone(bookmarks().load());
  ASSERT_TRUE(waitUntil([&] { return bookmarks().pendingLinks().isEmpty(); }));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(openPanel(true), nullptr);
    settle();
    // The default theme has its address bar here; the others have it on the home screen.
    EXPECT_EQ(find("panelAddressBar")->isVisible(), QString(theme) == "quorvane");
    EXPECT_TRUE(find("panelBookmarks")->isVisible());
    EXPECT_TRUE(find("parentalLockSwitch")->isVisible());
    // The title keeps clear of the bar's actions.
    QQuickItem* title = find("pageTitle");
    // Which action comes first varies, since the sign is not shown in all set-ups. The title's
    // right edge is compared with the left edge of whichever is visible first.
    QQuickItem* firstAction =
        find("test_hub_sign")->isVisible() ? find("test_hub_sign") : find("parentalLockSwitch");
    ASSERT_NE(title, nullptr);
    EXPECT_LE(title->mapToScene(QPointF(title->width(), 0)).x(),
              firstAction->mapToScene(QPointF(0, 0)).x());
    waitForLogos();
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("top-sites-%1").arg(theme));
    // An ordinary category is laid out differently from the featured tiles, so it gets a picture
    // of its own.
    panel()->selectCategory("News");
    settle();
    waitForLogos();
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("top-sites-rows-%1").arg(theme));
  }
  // Both flags off: the header is empty.
  remote({{"search_bar_status", "0"}, {"bookmark_section_status", "false"}});
  app::applyBrandTheme(QStringLiteral("quorvane"));
  ASSERT_NE(openPanel(false), nullptr);
  EXPECT_FALSE(find("panelAddressBar")->isVisible());
  EXPECT_FALSE(find("panelBookmarks")->isVisible());
  // With neither an address bar nor bookmarks in the header, the panel itself asks for the focus.
  EXPECT_TRUE(panel()->takesFocus());
}

TEST_F(PanelTest, TheHeaderFollowsTheThemeAndTheTwoRemoteFlags) {
  startContentStack();
  serve(catalogue());
  struct Case {
    const char* theme;
    const char* searchBar;  // nullptr: absent
    const char* bookmarks;
    bool addressBar, bookmarksSection;
  };
  // Absent flags count as on. The theme outranks the search flag: the last row has it on, yet
  // tivara shows no address bar. Only quorvane can show the bar, and "0" takes it away there too.
  const Case cases[] = {
      {"quorvane", nullptr, nullptr, true, true}, {"quorvane", "0", nullptr, false, true},
      {"plenvik", nullptr, nullptr, false, true}, {"tivara", "off", "0", false, false},
      {"tivara", "on", "false", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + (c.searchBar ? c.searchBar : "-") + " " +
                 (c.bookmarks ? c.bookmarks : "-"));
    auto& keys = app::service<app::RemoteConfig>().keyMap;
    // Both keys are removed first, because the map outlives a round and an absent flag would
    // otherwise keep the value of the case before.
    keys.remove("search_bar_status");
    keys.remove("bookmark_section_status");
    if (c.searchBar) keys.insert("search_bar_status", c.searchBar);
    if (c.bookmarks) keys.insert("bookmark_section_status", c.bookmarks);
    app::applyBrandTheme(QString::fromLatin1(c.theme));
    ASSERT_NE(openPanel(false), nullptr);
    EXPECT_EQ(find("panelAddressBar")->isVisible(), c.addressBar);
    EXPECT_EQ(find("panelBookmarks")->isVisible(), c.bookmarksSection);
  }
}

TEST_F(PanelTest, ItsOwnBannerKeepsTheHeaderRegionAcrossRebuilds) {
  startContentStack();
  serve(catalogue());
  const Json ad{{"title", "Header"},
                {"field_type", "text"},
                {"field_region", "top_sites_header"},
                {"field_target", "anonymous|free"},
                {"body", "<p>Header</p>"},
                {"field_frequency", "1"},
                {"field_display_time", "0"},
                {"field_auto_dismiss_time", "0"}};
  contents().records["ads"] = Json{{"en", Json::array({ad})}, {"zh-hans", Json::array({ad})}};
  api->clearFetchMarks();
  // The ads are loaded before the panel opens, so the banner has something to pick when it is
  // created.
  ASSERT_TRUE(await(app::adCatalog().load()));
  ASSERT_NE(openPanel(false), nullptr);
  QQuickItem* banner = find("adBanner_top_sites_header");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(banner->property("showing").toBool());
  // A showing banner marks its region as busy. When it picks again it must not take its own mark
  // for another banner's, or it would lose its ad.
  EXPECT_TRUE(app::adCatalog().isRegionBusy("top_sites_header")) << "busy with its own banner";
  auto* host = banner->findChild<app::AdBannerState*>();
  ASSERT_NE(host, nullptr);
  // What the panel shows changes; the banner picks again and keeps its ad.
  panel()->selectCategory("News");
  app::bookmarkStore().setEditing(true);
  settle();
  // Picks once during editing and once after it, so both changes of the panel's content are
  // followed by a fresh choice.
  host->refresh();
  app::bookmarkStore().setEditing(false);
  settle();
  host->refresh();
  EXPECT_TRUE(banner->property("showing").toBool());
  EXPECT_EQ(host->slot()->title(), "Header");
}

TEST_F(PanelTest, TheAddressBarAndTheShareCardInEveryTheme) {
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    const QString path = imageDir.filePath(QStringLiteral("Host.qml"));
    QFile file(path);
    // Opening for writing empties the file, so each round starts afresh under the same name. It is
    // closed before loading so that the text is fully on disk when the engine reads it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "import QtQuick\nimport Plenvik.Shell\nimport Plenvik.Content\n"
        "Rectangle { color: Theme.backgroundColour\n"
        "  Column { x: 20; y: 20; width: parent.width - 40; spacing: 20\n"
        "    AddressBar { width: parent.width }\n"
        "    Row { spacing: 10\n"
        "      ShareHomeCard { width: Theme.quorvane ? 120 : 64 } } } }\n");
    file.close();
    ASSERT_NE(load(QUrl::fromLocalFile(path).toString()), nullptr);
    settle();
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("address-share-%1").arg(theme));
  }
  find("addressBarField")->setProperty("text", "example.org/page");
  press(find("addressBarGo"));
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened.last(), "https://example.org/page");
  press(find("shareHomeCard"));
  EXPECT_EQ(app::service<app::AppRouter>().currentPath(), "/share");
}

TEST_F(PanelTest, TheShareAndEarnDialogAnswersShareOrTrue) {
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    app::ShareAndEarnOptions options;
    options.title = QStringLiteral("Location not allowed");
    options.message = QStringLiteral("Upgrade or share to earn time.");
    options.dismissKey = QStringLiteral("vip_location_not_allowed_button");
    // Empty until the dialog is answered. The outer optional tells "no answer yet" from "answered
    // with an invalid value", which is what a dismissal gives.
    auto result = std::make_shared<std::optional<QVariant>>();
    // The coroutine takes its arguments by value and captures nothing. They live in its own frame,
    // so it can wait for the answer after the lambda and the caller's locals are gone.
    auto run = [](app::ShareAndEarnOptions o,
                  std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<> {
      *out = co_await app::showShareAndEarnDialog(nullptr, o);
    };
    app::runGuarded(run(options, result));
    settle();
    app::RouteEntry* dialog = app::service<app::AppRouter>().rootNavigator()->top();
    ASSERT_TRUE(dialog && dialog->isDialog());
    // The open route only describes the dialog, so its page is loaded here with the route's own
    // properties to get a button that can be pressed.
    ASSERT_NE(load(dialog->pageUrl().toString(), dialog->pageProperties()), nullptr);
    settle();
    ASSERT_NE(find("shareAndEarnButton"), nullptr);
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("share-and-earn-%1").arg(theme));
    press(find("shareAndEarnButton"));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().toString(), "share");
  }
  auto result = std::make_shared<std::optional<QVariant>>();
  auto run = [](std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<> {
    *out = co_await app::showShareAndEarnDialog(nullptr, app::ShareAndEarnOptions{});
  };
  app::runGuarded(run(result));
  settle();
  // Popped without a value, as a dismissal would do. The coroutine resumes and fills the optional,
  // but the variant inside it is invalid.
  app::service<app::AppRouter>().rootNavigator()->pop();
  settle();
  ASSERT_TRUE(result->has_value());
  EXPECT_FALSE(result->value().isValid()) << "a dismissal answers nothing";
}

}  // namespace

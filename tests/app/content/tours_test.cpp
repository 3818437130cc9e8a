// The feature tours: their steps, positions and labels, when they start and when not, what is
// marked seen, the keys of the overlay, and screenshots of a step.

#include "content_world.h"

#include "app/content/tours/tour_overlay.h"
#include "app/shell/shell_settings.h"

namespace contenttest {
namespace {

// Builds one tour record. Pages, targets and pictures are lists separated by "|". The target suits
// the user of these tests by default; a pair in `more` replaces it, as the empty "field_target" of
// tour 9 does.
Json tour(const char* nid, const char* page, const char* medias,
          std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json t{{"nid", nid},
         {"field_app_page", page},
         {"field_target", "anonymous|free"},
         {"field_medias", medias}};
  for (const auto& [k, v] : more) t[k] = v;
  return t;
}

class ToursTest : public ContentWorld {
 protected:
  // Stores the records and loads them at once, so they have to be complete before the call. The
  // marks are cleared first because load() gives true just when it really fetched. A failed
  // assertion here leaves this helper, not the calling test.
  void serve(Json records) {
    contents().records["tour"] = Json{{"en", records}, {"zh-hans", records}};
    api->clearFetchMarks();
    ASSERT_TRUE(await(tours().load()));
  }
  void onPage(const QString& location) { app::service<app::AppRouter>().go(location); }
  // Gives the tour state of the topmost overlay entry, or null if the layer is empty or that entry
  // carries no tour. The pointer is borrowed; fetch it again after a tour has closed.
  app::TourOverlayState* overlay() {
    const auto& entries = app::OverlayLayer::instance().entries();
    if (entries.isEmpty()) return nullptr;
    return entries.last()->properties().value("tour").value<app::TourOverlayState*>();
  }
  // What was marked seen is kept in the preferences as JSON text, one list of "nid" values per
  // page.
  Json seen() { return app::parseJson(prefs->get(app::pref::kTours).toUtf8()); }
  // startTour() ends when the overlay is up or the start was refused, not when the tour is closed,
  // so a test can go on to drive the overlay.
  void start(const QString& page) {
    complete(tours().startTour(page));
    settle();
  }
};

// Follows a merged tour from the load to its last step, then checks that it does not start again
// until the preference is removed.
TEST_F(ToursTest, TwoPendingToursOfAPageAreOneTourOfAllTheirSteps) {
  startContentStack();
  // Tours 7 and 8 both belong to "home". The repeated "/t/a1.png" and the empty piece after the
  // last "|" fall away, which leaves two pictures of tour 7 and three of tour 8. Tour 9 has no
  // target and the last record no "nid", so neither takes part.
  serve(Json::array(
      {tour("7", "home", "/t/a1.png|/t/a2.png|/t/a1.png|",
            {{"field_extra_config",
              "{\"backgroundColor\": \"4278190335\", \"backgroundOpacity\": \"0.5\"}"}}),
       tour("8", "home|nodes", "internal:t/b1.png|/t/b2.png|/t/b3.png",
            {{"field_next_step_label", "To the <b>nodes</b>"}, {"field_next_step_page", "home"}}),
       tour("9", "home", "/t/c.png", {{"field_target", ""}}), tour("", "home", "/t/d.png")}));
  const app::PageTour home = tours().tourFor(QStringLiteral("home"));
  EXPECT_EQ(home.tour["nids"], (Json::array({"7", "8"})));
  // One entry per picture, naming the configuration it uses: two pictures with that of tour 7,
  // then three with that of tour 8.
  EXPECT_EQ(home.tour["configIndexList"], (Json::array({0, 0, 1, 1, 1})));
  EXPECT_EQ(home.medias().size(), 5);
  // Index 2 is the first picture of tour 8. Its "internal:" form puts the language into the proxy
  // path, here "en".
  EXPECT_EQ(home.medias()[2], hub(0) + QStringLiteral("/proxy/web-content/en/t/b1.png"));
  EXPECT_FALSE(home.tour.contains("field_medias"));
  // Tour 7 has no label, so the one of tour 8 serves the merged tour, with its tags removed.
  EXPECT_EQ(q(home.tour["field_next_step_label"]), QStringLiteral("To the nodes"));

  onPage(QStringLiteral("/"));
  start(QStringLiteral("home"));
  app::TourOverlayState* shown = overlay();
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(tours().tourRunning());
  EXPECT_EQ(shown->count(), 5);
  EXPECT_DOUBLE_EQ(shown->shadeOpacity(), 0.5);
  // The colour was given as decimal text: 4278190335 is 0xFF0000FF, alpha first, so opaque blue.
  EXPECT_EQ(shown->step().value("colour").value<QColor>(), QColor(0, 0, 255));
  EXPECT_FALSE(shown->step().value("hasPrevious").toBool());
  // The next page is this page: not opened, so the last step closes.
  for (int i = 0; i < 4; ++i) shown->next();
  // Four moves from step 0 reach step 4, the last of five. The label "To the nodes" is not used,
  // as there is no other page to go to.
  EXPECT_EQ(shown->step().value("mainLabel").toString(), QStringLiteral("Got it"));
  EXPECT_TRUE(shown->step().value("hasPrevious").toBool());
  shown->next();
  settle();
  EXPECT_EQ(app::OverlayLayer::instance().count(), 0);
  EXPECT_FALSE(tours().tourRunning());
  // Both numbers are recorded, but under "home" alone, although tour 8 names "nodes" as well.
  EXPECT_EQ(seen(), (Json{{"home", Json::array({"7", "8"})}}));
  start(QStringLiteral("home"));
  EXPECT_EQ(overlay(), nullptr) << "seen";
  EXPECT_FALSE(tours().hasPendingSteps(QStringLiteral("home")));
  // The reset removes "tours": they show again.
  EXPECT_TRUE(result(prefs->remove(app::pref::kTours)));
  EXPECT_TRUE(tours().hasPendingSteps(QStringLiteral("home")));
}

TEST_F(ToursTest, ANextPageWithATourOfItsOwnIsOpenedAtTheEnd) {
  startContentStack();
  // "setting" has an unseen tour of its own, which makes it a page worth opening at the end of the
  // first tour.
  serve(Json::array(
      {tour("1", "home", "/t/a.png",
            {{"field_next_step_label", "Your settings"}, {"field_next_step_page", "setting"}}),
       tour("2", "setting", "/t/b.png")}));
  onPage(QStringLiteral("/"));
  start(QStringLiteral("home"));
  app::TourOverlayState* shown = overlay();
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->count(), 1);
  EXPECT_FALSE(shown->step().value("hasPrevious").toBool()) << "one step: no previous button";
  // The first step is also the last, so it shows the configured label in place of "Got it".
  EXPECT_EQ(shown->step().value("mainLabel").toString(), QStringLiteral("Your settings"));
  // Moving on from the last step closes the overlay, marks tour 1 as seen and opens the next page.
  shown->next();
  settle();
  EXPECT_EQ(app::service<app::AppRouter>().currentLocation(), QStringLiteral("/setting"));
  // Opening "setting" does not mark its tour: tour 2 is recorded nowhere yet.
  EXPECT_EQ(seen(), (Json{{"home", Json::array({"1"})}}));
  // Its tour is the next page's own, asked for by that page.
  start(QStringLiteral("setting"));
  ASSERT_NE(overlay(), nullptr);
  // Tour 2 names no next page, so its single step ends with the plain closing label.
  EXPECT_EQ(overlay()->step().value("mainLabel").toString(), QStringLiteral("Got it"));
}

TEST_F(ToursTest, ATourStartsOnlyOverItsPageWithNoOtherTourOrPopUpOpen) {
  startContentStack();
  serve(Json::array({tour("1", "home|nodes", "/t/a.png")}));
  // The tour for "home" is pending, but the router is elsewhere; a start is refused when the
  // location is not that of the page asked for.
  onPage(QStringLiteral("/setting"));
  start(QStringLiteral("home"));
  EXPECT_EQ(overlay(), nullptr) << "another page is shown";
  start(QStringLiteral("nosuchpage"));
  EXPECT_EQ(overlay(), nullptr);

  onPage(QStringLiteral("/"));
  // A pop-up ad aimed at the anonymous user, opened over the right page, so that the pop-up alone
  // is what stops the tour.
  contents().records["ads"] = Json{{"en", Json::array({Json{{"title", "p"},
                                                            {"field_type", "text"},
                                                            {"field_region", "launch"},
                                                            {"field_target", "anonymous"}}})}};
  ASSERT_TRUE(await(ads().load()));
  complete(app::showPopupAd(QStringLiteral("launch")));
  // Without an open pop-up the next check would prove nothing.
  ASSERT_EQ(app::AdSlotState::openPopupAdCount(), 1);
  start(QStringLiteral("home"));
  EXPECT_EQ(app::OverlayLayer::instance().count(), 1) << "only the pop-up";
  // Closes the pop-up; settle() lets its closing take effect before the tour is asked for again.
  app::OverlayLayer::instance().clear();
  settle();
  // The refused starts above marked nothing as seen, so the tour is still pending and opens now.
  start(QStringLiteral("home"));
  ASSERT_NE(overlay(), nullptr);
  start(QStringLiteral("home"));
  EXPECT_EQ(app::OverlayLayer::instance().count(), 1) << "one tour at a time";
  overlay()->skip();
  settle();
  // Recorded for the page it was shown on, not for "nodes", the other page of the same tour.
  EXPECT_EQ(seen(), (Json{{"home", Json::array({"1"})}})) << "a skipped tour is seen too";
  EXPECT_FALSE(tours().tourRunning());
}

TEST_F(ToursTest, APageThatAsksBeforeTheFirstLoadWaitsForIt) {
  startContentStack();
  onPage(QStringLiteral("/"));
  // The records are set by hand, as serve() would load them at once and leave nothing to wait for.
  contents().records["tour"] = Json{{"en", Json::array({tour("1", "home", "/t/a.png")})}};
  // Kept and not awaited: the task cannot end before the load further down.
  auto asking = tours().startTour(QStringLiteral("home"));
  settle();
  EXPECT_FALSE(asking.isReady());
  ASSERT_TRUE(await(tours().load()));
  settle();
  // The task is ready while the overlay is still open: it waits for the load and the opening, not
  // for the user.
  EXPECT_TRUE(asking.isReady());
  EXPECT_NE(overlay(), nullptr);
}

// Checks parsing without any overlay. The expected values stand in the order top, bottom, left,
// right, alignment, where -1 is left, 0 centre and 1 right.
TEST_F(ToursTest, PositionsFromTheirConfiguration) {
  // Used whole when there is no configuration: the picture then touches all four sides. Once an
  // object is given, an unnamed side stays unset, apart from one vertical edge at 0.
  const Json pictureDefaults{{"top", 0}, {"bottom", 0}, {"right", 0}, {"left", 0}};
  // The close control sits at the top right by default, which is why an empty object with `align`
  // gives right 0 and alignment 1.
  const Json closeDefaults{{"top", 0}, {"right", 0}};
  using P = app::TourPosition;
  // `bottomEdge` picks the edge that gets 0 when neither top nor bottom is given. With `align`, a
  // named alignment wins; otherwise the smaller distance decides: right 10 against left 30 gives
  // 1, left 10 alone gives -1. A text that is no number, such as "x", leaves its side unset.
  const struct {
    Json raw;
    bool bottomEdge, align;
    P expected;
  } cases[] = {
      {Json(), false, false, P{0.0, 0.0, 0.0, 0.0, -1}},
      {Json{{"left", 20}}, false, false, P{0.0, std::nullopt, 20.0, std::nullopt, -1}},
      {Json{{"left", "20"}, {"bottom", "x"}}, false, false,
       P{0.0, std::nullopt, 20.0, std::nullopt, -1}},
      {Json::object(), false, true, P{0.0, std::nullopt, std::nullopt, 0.0, 1}},
      {Json{{"left", 10}}, false, true, P{0.0, std::nullopt, 10.0, std::nullopt, -1}},
      {Json{{"right", 10}, {"left", 30}}, false, true, P{0.0, std::nullopt, 30.0, 10.0, 1}},
      {Json{{"right", 10}, {"align", "center"}}, false, true,
       P{0.0, std::nullopt, std::nullopt, 10.0, 0}},
      // Sides written as text are compared as numbers; one that is no number counts as left.
      {Json{{"right", "10"}, {"left", "30"}}, false, true, P{0.0, std::nullopt, 30.0, 10.0, 1}},
      {Json{{"right", "10"}, {"left", "wide"}}, false, true,
       P{0.0, std::nullopt, std::nullopt, 10.0, -1}},
      {Json{{"right", 5}, {"top", 40}}, false, true, P{40.0, std::nullopt, std::nullopt, 5.0, 1}},
      {Json{{"left", 8}}, true, false, P{std::nullopt, 0.0, 8.0, std::nullopt, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    // The cases with `align` are those of the close control, so the flag also picks the defaults.
    const Json& defaults = c.align ? closeDefaults : pictureDefaults;
    EXPECT_EQ(app::parseTourPosition(c.raw, defaults, c.bottomEdge, c.align), c.expected);
  }
  // More pictures than configuration indexes: the last index serves the rest; a shade that is
  // no number is 0.8.
  const Json pageTour{{"configIndexList", Json::array({0, 1})},
                      {"configs", Json::array({Json{{"fit", "fitWidth"}}, Json{{"fit", "odd"}}})},
                      {"medias", Json::array({"a", "b", "c"})}};
  EXPECT_EQ(app::buildTourStep(0, "a", pageTour, "", false).value("fit").toString(),
            QStringLiteral("fitWidth"));
  // The third picture has no index of its own and takes index 1, whose "odd" is no known fit and
  // becomes "cover".
  EXPECT_EQ(app::buildTourStep(2, "c", pageTour, "", false).value("fit").toString(),
            QStringLiteral("cover"));
  // The label belongs to the last step when there is a next page; if it is empty, "Next" stands
  // in.
  EXPECT_EQ(app::buildTourStep(2, "c", pageTour, "Go on", true).value("mainLabel").toString(),
            QStringLiteral("Go on"));
  EXPECT_EQ(app::buildTourStep(2, "c", pageTour, "", true).value("mainLabel").toString(),
            QStringLiteral("Next"));
  // Step 1 of three is not the last, so the configured label is ignored.
  EXPECT_EQ(app::buildTourStep(1, "b", pageTour, "Go on", true).value("mainLabel").toString(),
            QStringLiteral("Next"));
  // Set at the end because it changes the result: step 0 has its own "fitWidth", yet on a large
  // screen "contain" replaces it.
  app::service<app::AppConfigService>().isLargeScreen = true;
  EXPECT_EQ(app::buildTourStep(0, "a", pageTour, "", false).value("fit").toString(),
            QStringLiteral("contain"));
}

TEST_F(ToursTest, TheKeysMoveBetweenTheControlsAndGoBackSkips) {
  startContentStack();
  // A real picture for the backend to serve, so that the step has something to draw in the
  // screenshot.
  contents().pictures["t/a.png"] = Json{{"width", 360}, {"height", 520}, {"seed", "tour a"}};
  // One file under three addresses: the differing queries keep the pictures from being merged as
  // duplicates, so there are three steps. The colour is hexadecimal text this time.
  serve(Json::array({tour("1", "home", "/t/a.png|/t/a.png?2|/t/a.png?3",
                          {{"field_extra_config",
                            "{\"backgroundColor\": \"0xFF0B1826\", \"contentPosition\": {\"top\": "
                            "60, \"bottom\": 110, \"left\": 20, \"right\": 20}, \"fit\": "
                            "\"contain\", \"skipPosition\": {\"top\": 16, \"right\": 16}}"}})}));
  // No tour has started yet, so the load itself must have fetched the picture.
  ASSERT_TRUE(waitUntil(
      [&] { return images().contains(hub(0) + QStringLiteral("/proxy/web-content/t/a.png")); }));
  onPage(QStringLiteral("/"));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    showOverlayHost();
    start(QStringLiteral("home"));
    app::TourOverlayState* shown = overlay();
    ASSERT_NE(shown, nullptr);
    // The second of three steps has both a previous and a main button, which the key moves below
    // need.
    shown->next();
    settle();
    QQuickItem* close = find(QStringLiteral("tourCloseControl"));
    QQuickItem* main = find(QStringLiteral("tourMainButton"));
    QQuickItem* previous = find(QStringLiteral("tourPreviousButton"));
    // Stops here if a control is not found, as the pointers are used from now on.
    ASSERT_TRUE(close && main && previous);
    // The picture is looked up anew on each try and may still be null or hidden at first; the
    // screenshot has to wait for it.
    ASSERT_TRUE(waitUntil([&] {
      harness->capture();
      QQuickItem* picture = find(QStringLiteral("tourPicture"));
      return picture && picture->isVisible();
    }));
    EXPECT_TRUE(close->hasActiveFocus()) << "the close control takes the focus";
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("tour-%1").arg(theme));
    // The keys walk a fixed round: down from the close control to the main button, left to the
    // previous button, right back again, and up to the close control. Each step relies on the
    // focus left by the one before.
    QTest::keyClick(&harness->window(), Qt::Key_Down);
    EXPECT_TRUE(main->hasActiveFocus());
    QTest::keyClick(&harness->window(), Qt::Key_Left);
    EXPECT_TRUE(previous->hasActiveFocus());
    QTest::keyClick(&harness->window(), Qt::Key_Right);
    EXPECT_TRUE(main->hasActiveFocus());
    QTest::keyClick(&harness->window(), Qt::Key_Up);
    EXPECT_TRUE(close->hasActiveFocus());
    QTest::keyClick(&harness->window(), Qt::Key_Back);
    settle();
    EXPECT_EQ(app::OverlayLayer::instance().count(), 0) << "skipped";
    EXPECT_FALSE(tours().tourRunning());
    // A skipped tour counts as seen, so without this the next theme would get no overlay.
    EXPECT_TRUE(result(prefs->remove(app::pref::kTours)));
  }
}

}  // namespace
}  // namespace contenttest

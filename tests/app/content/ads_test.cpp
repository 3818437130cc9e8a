// The ad catalogue (what a load keeps, targeting, the weighted rotation, busy regions, picture
// prefetch) and the ad slots (banner time, pop-up countdowns and dismissal, clicks, the wait for
// the picture, screenshots of the three pop-up forms).

#include "content_world.h"

namespace contenttest {
namespace {

// Feeds made-up ad records through the content stack into the ad catalogue, then checks what can
// be picked and how banner and pop-up slots behave over time. Most tests build records with one
// helper, load them, and either pick from a region directly or let a banner host or a pop-up
// request do it. The parts meet in per-region state, a busy count and a rotation counter, so a
// region that is not given back blocks the next ordinary pick. Time is advanced in exact steps,
// often 1 ms short of a limit and then onto it. Settings that affect a load or a pick must be in
// place before it.
Json ad(const char* title, const char* region,
        std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json a{{"title", title},
         {"field_type", "text"},
         {"field_region", region},
         {"field_target", "anonymous|free"},
         {"body", std::string("<p>") + title + "</p>"},
         {"field_frequency", "1"},
         {"field_display_time", "0"},
         {"field_auto_dismiss_time", "0"}};
  // Written after the defaults, so a given field replaces its default and a new name is added:
  // `{"field_frequency", "3"}` turns the weight from 1 into 3. Even the title can be replaced this
  // way, which leaves the body with the original title.
  for (const auto& [k, v] : more) a[k] = v;
  return a;
}

class AdsTest : public ContentWorld {
 protected:
  // Replaces the whole ad list for both languages with the same records. The fetch marks are
  // cleared before the load so that a second call within one test brings in its new records. A
  // failed ASSERT leaves only this helper, not the calling test, so later failures in a test may
  // stem from here.
  void serve(Json records) {
    contents().records["ads"] = Json{{"en", records}, {"zh-hans", records}};
    api->clearFetchMarks();
    ASSERT_TRUE(await(ads().load()));
  }
  // Picks without marking the region as shown, so the call can be repeated freely. The word "none"
  // stands for no pick, so no test ad may have that title.
  QString pickTitle(const QString& region, bool force = false) {
    const auto pick = ads().pickAd(region, force);
    return pick ? q((*pick->ad)["title"]) : QStringLiteral("none");
  }
  // The full address under which the image cache knows a picture. The path is given without its
  // leading slash, although the records write it with one.
  QString media(const char* path) { return hub(0) + QStringLiteral("/proxy/web-content/") + path; }
  // Takes the most recently opened overlay and returns null when there is none or it carries no
  // slot. The pointer is borrowed from the overlay entry, so fetch it again after each new pop-up
  // instead of keeping the old one.
  app::AdSlotState* popupSlot() {
    const auto& entries = app::OverlayLayer::instance().entries();
    if (entries.isEmpty()) return nullptr;
    return entries.last()->properties().value("slot").value<app::AdSlotState*>();
  }
};

// Of the seven records two survive. The others fall out one reason at a time: two by type, one by
// minimum version, one by brand and one by the channel pattern `store-*`, which matches
// "store-eu". The first record passes although it spells the brand "Plenvik", so the brand
// comparison ignores case.
TEST_F(AdsTest, ALoadKeepsTheRecordsMeantForThisApplicationWithTheirFieldsNormalised) {
  startContentStack();
  app::service<app::AppConfigService>().setBrand(QStringLiteral("plenvik"));
  app::service<app::AppConfigService>().setChannel(QStringLiteral("store-eu"));
  serve(Json::array({
      ad("kept", "home_footer|top_sites_header",
         {{"field_frequency", "0"},
          {"field_display_time", "-4"},
          {"field_apps", "QUORVANE|Plenvik"},
          {"field_extra_config", "{&quot;a&quot;: 1}"},
          {"field_link", "/offer"},
          {"title", "Tom &amp; <b>Jerry</b>"}}),
      ad("admob", "home_footer", {{"field_type", "admob"}}),
      ad("other type", "home_footer", {{"field_type", "video"}}),
      ad("too new", "home_footer", {{"field_min_version", "99.0.0"}}),
      ad("other brand", "home_footer", {{"field_apps", "tivara"}}),
      ad("excluded", "home_footer", {{"field_exclude_channels", "web|store-*"}}),
      ad("bad numbers", "home_footer",
         {{"field_frequency", "x"},
          {"field_auto_dismiss_time", "2.5"},
          {"field_extra_config", "[1]"}}),
  }));
  const QList<app::AdRecord> footer = ads().catalogue().value("en").value("home_footer");
  ASSERT_EQ(footer.size(), 2);
  const Json& kept = *footer[0];
  EXPECT_EQ(q(kept["title"]), QStringLiteral("Tom & Jerry"));
  // Out-of-range numbers are pulled up to the smallest allowed value: a frequency of "0" becomes 1
  // and a display time of "-4" becomes 0.
  EXPECT_EQ(kept["field_frequency"], 1);
  EXPECT_EQ(kept["field_display_time"], 0);
  // The configuration arrives as text with HTML entities, so it has to be unescaped before it can
  // be parsed into an object.
  EXPECT_EQ(kept["field_extra_config"], (Json{{"a", 1}}));
  EXPECT_EQ(q(kept["field_link"]), hub(0) + QStringLiteral("/proxy/web-content/offer"));
  EXPECT_EQ(kept["field_region"], (Json::array({"home_footer", "top_sites_header"})));
  // One record under both regions.
  EXPECT_EQ(ads().catalogue().value("en").value("top_sites_header").value(0), footer[0]);
  const Json& bad = *footer[1];
  // Unusable values fall back to defaults without costing the record its place: "x" gives weight
  // 1, the fraction "2.5" gives 0 seconds, and an array where an object is expected gives an empty
  // object.
  EXPECT_EQ(bad["field_frequency"], 1);
  EXPECT_EQ(bad["field_auto_dismiss_time"], 0);
  EXPECT_EQ(bad["field_extra_config"], Json::object());

  // A language that changed during the load is loaded too; the first one stays stored.
  app::service<app::RemoteConfig>().language = QStringLiteral("zh_hans");
  // The stack files the second language as "zh-hans" while the catalogue is keyed by "zh_hans", so
  // the checks below also cover the conversion between the two spellings.
  api->clearFetchMarks();
  EXPECT_TRUE(await(ads().load(std::nullopt, QStringLiteral("en"))));
  EXPECT_TRUE(ads().catalogue().contains("en"));
  EXPECT_TRUE(ads().catalogue().contains("zh_hans"));
}

// The user's type must be named in the target in every eligible case. "admin" adds a condition and
// does not replace the type: "admin|free" needs a free user who is also an administrator, and
// "admin" alone does not admit a free administrator. "admin_exclude" turns administrators away
// even when their type is listed.
TEST_F(AdsTest, TargetingNamesTheUserTypeAndTheAdministrators) {
  const struct {
    const char* target;
    bool admin;
    const char* type;
    bool eligible;
  } cases[] = {
      {"free", false, "free", true},
      {"free", false, "guest", false},
      {"", false, "free", false},
      {"admin|free", false, "free", false},
      {"admin|free", true, "free", true},
      {"admin", true, "free", false},
      {"admin_exclude|vip", true, "vip", false},
      {"admin_exclude|vip", false, "vip", true},
      {"anonymous|guest", false, "anonymous", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + c.type);
    // The raw item goes through the same conversion as a loaded one before eligibility is asked,
    // so no stack or load is needed. The dereference relies on the item being accepted.
    const Json a = *app::adRecordFromItem(ad("t", "r", {{"field_target", c.target}}));
    EXPECT_EQ(app::AdCatalog::isEligible(a, c.admin, QString::fromLatin1(c.type)), c.eligible);
  }
  // Without a root view the user counts as "free", no administrator.
  app::service<app::AppRouter>().setRootContext(nullptr);
  EXPECT_EQ(app::AdCatalog::currentAudience(), (std::pair<QString, bool>{"free", false}));
}

// The weights 2, 1 and 3 make a cycle of six: counters 0 and 1 give A, 2 gives B, 3 to 5 give C,
// and 6 starts again at A. The vip ad takes no place in the cycle for this user. One weight is a
// number and the others are strings, and both forms count.
TEST_F(AdsTest, TheRotationFollowsTheWeightsAndAPickMovesNoCounter) {
  startContentStack();
  serve(Json::array(
      {ad("A", "r", {{"field_frequency", "2"}}), ad("B", "r", {{"field_frequency", 1}}),
       ad("C", "r", {{"field_frequency", "3"}}), ad("hidden", "r", {{"field_target", "vip"}})}));
  QStringList shown;
  for (int counter = 0; counter <= 8; ++counter) {
    EXPECT_EQ(pickTitle("r"), pickTitle("r")) << "picking twice gives the same ad";
    shown << pickTitle("r");
    // Only a round of marking and releasing moves the rotation on by one. Without the release at
    // the end of the loop the next ordinary pick would find the region busy.
    ads().markShown("r");
    EXPECT_EQ(pickTitle("r"), QStringLiteral("none")) << "busy while it shows";
    EXPECT_NE(pickTitle("r", true), QStringLiteral("none")) << "unless forced";
    ads().releaseRegion("r");
  }
  EXPECT_EQ(shown, (QStringList{"A", "A", "B", "C", "C", "C", "A", "A", "B"}));
  EXPECT_EQ(pickTitle("nothing here"), QStringLiteral("none"));
  ads().releaseRegion("never shown");
  // An unmatched release must not take the count below zero, or a later showing would no longer
  // make the region busy.
  EXPECT_EQ(ads().showingCount("never shown"), 0);
}

TEST_F(AdsTest, PicturesArePrefetchedOnceHoweverOftenTheyArePicked) {
  startContentStack();
  contents().pictures["p/one.png"] = Json{{"width", 100}, {"height", 50}};
  contents().pictures["p/two.png"] = Json{{"width", 100}, {"height", 50}};
  // Taken before the load, because the load itself starts prefetching and those requests have to
  // be counted too.
  const qint64 before = lastSeq();
  serve(Json::array(
      {ad("one", "r", {{"field_type", "image"}, {"field_remote_media", "/p/one.png"}}),
       ad("two", "r", {{"field_type", "image_media"}, {"field_remote_media", "/p/two.png"}})}));
  // The load's own prefetch, then picks: the current ad's and, on its last unit, the next one's.
  for (int i = 0; i < 5; ++i) ads().pickAd("r");
  ASSERT_TRUE(waitUntil([&] {
    return images().contains(media("p/one.png")) && images().contains(media("p/two.png"));
  }));
  // Both pictures are in the cache by now, so these picks should ask for nothing. Settling
  // afterwards gives a surplus request the chance to show up in the counts.
  for (int i = 0; i < 5; ++i) ads().pickAd("r");
  settle();
  EXPECT_EQ(requestsTo("/proxy/web-content/p/one.png", before), 1);
  EXPECT_EQ(requestsTo("/proxy/web-content/p/two.png", before), 1);
}

// A user whose type the test sets.
class TypedUser : public app::UserModel {
 public:
  QString userType() const override { return type; }
  QString type = QStringLiteral("free");
};

TEST_F(AdsTest, AChangeOfTheUsersTypePrefetchesWhatTheUserMaySeeNow) {
  startContentStack();
  TypedUser* user = nullptr;
  // Must be installed before `app::userModel()` is called, since that call creates the model. The
  // provider owns the user, and the raw pointer only lets the test change the type later.
  app::StateProvider<app::UserModel>::setFactory([&user] {
    auto u = std::make_unique<TypedUser>();
    user = u.get();
    return u;
  });
  app::userModel();
  ASSERT_NE(user, nullptr);
  contents().pictures["p/vip.png"] = Json{{"width", 100}, {"height", 50}};
  serve(Json::array({ad(
      "vip", "r",
      {{"field_type", "image"}, {"field_remote_media", "/p/vip.png"}, {"field_target", "vip"}})}));
  settle();
  EXPECT_EQ(images().downloadsStarted(), 0) << "not for a free user";
  // Set before the signal is emitted: the signal carries no value, so whoever reacts to it has to
  // read the type from the model.
  user->type = QStringLiteral("vip");
  Q_EMIT user->userTypeChanged();
  ASSERT_TRUE(waitUntil([&] { return images().contains(media("p/vip.png")); }));
  EXPECT_EQ(images().downloadsStarted(), 1);
}

TEST_F(AdsTest, ABannerGoesWhenItsAdIsNoLongerForTheUserOrTheLanguageChanged) {
  startContentStack();
  TypedUser* user = nullptr;
  app::StateProvider<app::UserModel>::setFactory([&user] {
    auto u = std::make_unique<TypedUser>();
    user = u.get();
    return u;
  });
  app::userModel();
  // Filled by hand because `serve()` would give both languages the same list, and this test has to
  // tell them apart by title.
  contents().records["ads"] =
      Json{{"en", Json::array({ad("free only", "home_footer", {{"field_target", "free"}}),
                               ad("for all", "home_footer", {{"field_target", "free|vip"}})})},
           {"zh-hans", Json::array({ad("zh", "home_footer", {{"field_target", "free|vip"}})})}};
  api->clearFetchMarks();
  ASSERT_TRUE(await(ads().load()));
  app::AdBannerState host;
  host.setRegion(QStringLiteral("home_footer"));
  ASSERT_EQ(host.slot()->title(), QStringLiteral("free only"));
  // The user becomes one the ad is not for: the region is given back and the next ad comes.
  user->type = QStringLiteral("vip");
  Q_EMIT user->changed();
  settle();
  EXPECT_EQ(host.slot()->title(), QStringLiteral("for all"));
  EXPECT_EQ(ads().eligibleAds(QStringLiteral("home_footer")).size(), 1);
  // Another language: the banner gives its region back and shows that language's ad.
  app::service<app::RemoteConfig>().language = QStringLiteral("zh_hans");
  // The new language's ads are loaded before the listeners are told, so that the banner finds them
  // when it picks again.
  ASSERT_TRUE(await(ads().load()));
  app::service<app::LocaleModel>().notifyListeners();
  settle();
  EXPECT_EQ(host.slot()->title(), QStringLiteral("zh"));
  EXPECT_TRUE(ads().isRegionBusy(QStringLiteral("home_footer")));
  host.setRegion(QString());
  EXPECT_FALSE(ads().isRegionBusy(QStringLiteral("home_footer"))) << "one count, given back";
}

TEST_F(AdsTest, ABannerStaysItsTimeAndItsHostPicksTheNextAd) {
  startContentStack();
  serve(Json::array({ad("first", "home_footer", {{"field_display_time", "3"}}),
                     ad("second", "home_footer", {{"field_display_time", "0"}})}));
  // With this setting a display unit lasts 1 s, so "first" with display time 3 stays for 3000 ms.
  // It has to be set before the host gets its region and starts timing.
  remote({{"ads_banner_time_multiplier", "0"}});
  app::AdBannerState host;
  host.setRegion(QStringLiteral("home_footer"));
  EXPECT_EQ(host.slot()->title(), QStringLiteral("first"));
  settle(app::Milliseconds(2999));
  EXPECT_EQ(host.slot()->title(), QStringLiteral("first"));
  settle(app::Milliseconds(1));
  EXPECT_EQ(host.slot()->title(), QStringLiteral("second"));
  // "0" multiplier: 1 s ticks; display time 0 stays one tick.
  settle(app::Milliseconds(1000));
  // "first" is back on screen here, yet the event count at the end stays at three: neither its
  // return nor the second showing of "solo" is reported again.
  EXPECT_EQ(host.slot()->title(), QStringLiteral("first"));
  // The default multiplier: 60 s per unit.
  app::service<app::RemoteConfig>().keyMap.remove(QStringLiteral("ads_banner_time_multiplier"));
  app::AdBannerState other;
  serve(Json::array({ad("solo", "top_sites_header")}));
  other.setRegion(QStringLiteral("top_sites_header"));
  // "solo" has display time 0, which still counts as one unit, here 60 s. With a single ad the
  // title cannot show that a new pick took place, so the rotation counter is checked instead.
  settle(app::Milliseconds(59999));
  EXPECT_EQ(ads().rotationCounter("top_sites_header"), 1);
  settle(app::Milliseconds(1));
  EXPECT_EQ(ads().rotationCounter("top_sites_header"), 2) << "picked again after 60 s";
  // The same ad twice in a row is reported once.
  EXPECT_EQ(events("ad_display").size(), 3) << "first, second, solo";
}

TEST_F(AdsTest, ABusyRegionsHostLooksAgainAfter500Ms) {
  startContentStack();
  serve(Json::array({ad("only", "home_footer")}));
  ads().markShown("home_footer");  // another screen's banner
  app::AdBannerState host;
  host.setRegion(QStringLiteral("home_footer"));
  EXPECT_FALSE(host.slot()->showing());
  // Giving the region back does not wake the waiting host. It finds out only at its next look, 500
  // ms after the failed one.
  ads().releaseRegion("home_footer");
  settle(app::Milliseconds(499));
  EXPECT_FALSE(host.slot()->showing());
  settle(app::Milliseconds(1));
  EXPECT_TRUE(host.slot()->showing());
}

TEST_F(AdsTest, APopUpCountsDownIgnoresEarlyClosesAndReportsHowLongWasLeft) {
  startContentStack();
  serve(Json::array(
      {ad("wait", "launch", {{"field_display_time", "5"}}),
       ad("auto", "connect",
          {{"field_auto_dismiss_time", "10"}, {"field_link", "https://www.site.example/o?x=1"}})}));
  showOverlayHost();
  // The task finishes once the pop-up is open, not when it is dismissed, which is why the slot can
  // be examined right after it.
  complete(app::showPopupAd(QStringLiteral("launch")));
  app::AdSlotState* slot = popupSlot();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(app::AdSlotState::openPopupAdCount(), 1);
  EXPECT_EQ(slot->closeText(), QStringLiteral("5 s"));
  EXPECT_FALSE(slot->closeIcon());
  // During the display time a close is refused and returns false, and the pop-up stays with its
  // countdown running.
  EXPECT_FALSE(slot->close());
  settle(app::Milliseconds(4000));
  EXPECT_EQ(slot->closeText(), QStringLiteral("1 s"));
  EXPECT_FALSE(slot->close());
  settle(app::Milliseconds(1000));
  EXPECT_TRUE(slot->closeIcon());
  EXPECT_TRUE(slot->close());
  settle();
  EXPECT_EQ(app::OverlayLayer::instance().count(), 0);
  EXPECT_EQ(app::AdSlotState::openPopupAdCount(), 0);
  EXPECT_EQ(ads().showingCount("launch"), 0);
  ASSERT_EQ(events("ad_dismiss").size(), 1);
  // The reported duration is the number of seconds left, not the time on view. It is 0 here after
  // the full wait, while an ad that closes itself after 10 s and is closed by hand after 4 s
  // reports 10 - 4 = 6.
  EXPECT_EQ(events("ad_dismiss")[0]["duration"], 0);

  // Closes itself after 10 s reporting 0; closed by hand after 4 s it reports 6.
  complete(app::showPopupAd(QStringLiteral("connect")));
  slot = popupSlot();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->closeText(), QStringLiteral("Closes in 10 s"));
  EXPECT_TRUE(slot->closeIcon());
  // A click in the first 300 ms does nothing; later it opens the link and is reported.
  slot->click();
  settle(app::Milliseconds(299));
  EXPECT_TRUE(events("ad_click_custom").isEmpty());
  settle(app::Milliseconds(1));
  slot->click();
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(events("ad_click_custom").size(), 1);
  ASSERT_EQ(events("launch_url_ad").size(), 1);
  // The reported address has lost its query: `o?x=1` in the record becomes `o` in the event.
  EXPECT_EQ(
      events("launch_url_ad")[0],
      (Json{{"url", "https://www.site.example/o"}, {"region", "connect"}, {"title", "auto"}}));
  // The steps of 299, 1 and 9700 ms add up to the 10 s of the automatic dismissal, so the click
  // did not stop or restart the countdown.
  settle(app::Milliseconds(9700));
  EXPECT_EQ(app::OverlayLayer::instance().count(), 0) << "closed itself";
  EXPECT_EQ(events("ad_dismiss").last()["duration"], 0);
  complete(app::showPopupAd(QStringLiteral("connect")));
  slot = popupSlot();
  ASSERT_NE(slot, nullptr);
  settle(app::Milliseconds(4000));
  EXPECT_TRUE(slot->close());
  settle();
  EXPECT_EQ(events("ad_dismiss").last()["duration"], 6);
}

TEST_F(AdsTest, APopUpWaitsForItsPictureWithTheRegionBusyAndIsDroppedWhenItNeverComes) {
  startContentStack();
  contents().pictures["p/gone.png"] = Json{{"fail", 404}};
  serve(Json::array(
      {ad("gone", "wakeup", {{"field_type", "image"}, {"field_remote_media", "/p/gone.png"}})}));
  // The load has already tried to prefetch this picture. Waiting for that attempt to end makes the
  // pop-up start from a failed picture and not from a running download.
  ASSERT_TRUE(waitUntil([&] { return !images().progress(media("p/gone.png")).running; }));
  // Kept and not awaited, so that the region and the task can be checked while the pop-up is still
  // waiting.
  auto waiting = app::showPopupAd(QStringLiteral("wakeup"));
  EXPECT_TRUE(ads().isRegionBusy("wakeup")) << "busy from the pick";
  complete(app::showPopupAd(QStringLiteral("wakeup")));  // a second request gets nothing
  // The picture is looked for at once and then after 1, 2 and 3 s, so the request is still open at
  // 2999 ms and gives up at 3000 ms.
  settle(app::Milliseconds(2999));
  EXPECT_FALSE(waiting.isReady());
  settle(app::Milliseconds(1));
  EXPECT_TRUE(waiting.isReady()) << "four looks, three seconds";
  EXPECT_EQ(app::OverlayLayer::instance().count(), 0);
  EXPECT_FALSE(ads().isRegionBusy("wakeup"));
  EXPECT_TRUE(events("ad_display").isEmpty());

  // No root view: nothing at all.
  app::service<app::AppRouter>().setRootContext(nullptr);
  complete(app::showPopupAd(QStringLiteral("wakeup")));
  EXPECT_FALSE(ads().isRegionBusy("wakeup"));
}

TEST_F(AdsTest, AnImageAdWithoutAPictureIsATextAdForGood) {
  startContentStack();
  serve(Json::array({ad("bare", "launch", {{"field_type", "image"}, {"field_remote_media", ""}})}));
  complete(app::showPopupAd(QStringLiteral("launch")));
  ASSERT_NE(popupSlot(), nullptr);
  EXPECT_EQ(popupSlot()->mediaKind(), QStringLiteral("text"));
  // The record in the catalogue has changed too, not just this slot's view of it, so later picks
  // of the record also see a text ad.
  EXPECT_EQ(q((*ads().catalogue().value("en").value("launch")[0])["field_type"]),
            QStringLiteral("text"));
}

TEST_F(AdsTest, ThePopUpFormsInEveryTheme) {
  startContentStack();
  contents().pictures["p/tall.png"] = Json{{"width", 300}, {"height", 420}, {"seed", "tall"}};
  serve(Json::array({
      ad("dialog", "launch",
         {{"field_type", "image"},
          {"field_remote_media", "/p/tall.png"},
          {"field_display_time", "3"}}),
      ad("float", "login",
         {{"field_behavior", "dialog_float"},
          {"field_auto_dismiss_time", "8"},
          {"body", "<h3>Invite friends</h3><p>Both of you get <b>7 days</b>.</p>"}}),
      ad("full", "guest",
         {{"field_type", "image"},
          {"field_remote_media", "/p/tall.png"},
          {"field_behavior", "dialog_fullscreen|cover"},
          {"field_display_time", "2"},
          {"field_auto_dismiss_time", "6"}}),
  }));
  // With the picture already cached, the pop-ups open without the wait of up to three seconds for
  // it.
  ASSERT_TRUE(waitUntil([&] { return images().contains(media("p/tall.png")); }));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    for (const char* region : {"launch", "login", "guest"}) {
      SCOPED_TRACE(std::string(theme) + " " + region);
      showOverlayHost();
      complete(app::showPopupAd(QString::fromLatin1(region)));
      app::AdSlotState* slot = popupSlot();
      ASSERT_NE(slot, nullptr);
      // One second puts the countdowns in mid-run for the screenshots, while the shortest
      // automatic dismissal, 6 s, is still far off.
      settle(app::Milliseconds(1000));
      QQuickItem* frame = find(QStringLiteral("popupAdFrame"));
      ASSERT_NE(frame, nullptr) << harness->warningText().toStdString();
      // The picture decodes off the UI thread: the close control shows once it is there.
      ASSERT_TRUE(waitUntil([&] {
        // Each look renders a frame first, so the scene can take in the decoded picture before the
        // sizes and the close control are checked.
        harness->capture();
        QQuickItem* close = find(QStringLiteral("adCloseControl"));
        return frame->height() > 40 && close && close->isVisible();
      }));
      harness->savePng(QStringLiteral("app.content"),
                       QStringLiteral("popup-%1-%2").arg(region, theme));
      // The overlays are cleared directly because `close()` would still be refused for the two ads
      // with a display time. Settling then lets the region become free, as the next theme asks for
      // the same one.
      app::OverlayLayer::instance().clear();
      settle();
    }
  }
  // Three themes times three regions give nine. Each pop-up has a slot of its own, so a title that
  // returns under another theme is reported again.
  EXPECT_EQ(events("ad_display").size(), 9) << "once per title and slot";
}

}  // namespace
}  // namespace contenttest

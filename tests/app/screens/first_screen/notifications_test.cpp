// Local notifications from the remote "notification_list" rules, scheduled on the desktop
// facility over a recording notification centre in virtual time: one-time spacing and the
// first delay, marks written when shown, pushed ids, delayed notifications and taps.

#include "first_screen_world.h"
#include "recorded_urls.h"

#include "app/core/app_config.h"
#include "app/shell/menus.h"
#include "platform/notifications/notifications.h"

using namespace firstscreentest;
using app::Milliseconds;

namespace {

// The tests drive NotificationService over a DesktopLocalNotifications facility whose far end is a
// RecordingNotificationCenter. A test stores a launch time and a rule list, calls
// scheduleStoredNotifications and moves virtual time on with settle. It then compares the titles
// that reached the centre, the ids still pending and the marks kept under "storedNotifications".
// The launch time and the list go in before the scheduling call, which works from both. The marks
// live in the preferences, so they outlast a facility replaced by fresh().
class NotificationsTest : public FirstScreenWorld {
 protected:
  void SetUp() override {
    FirstScreenWorld::SetUp();
    // The recording facility has to be registered before initNotifications runs, so that the
    // initialisation meets it and not another one.
    fresh();
    runDone(app::initNotifications(true));
    testsupport::recordDesktopUrls(opened);
  }
  // A new facility over a new recording centre, as in a new process.
  void fresh() {
    center = std::make_shared<platform::notifications::RecordingNotificationCenter>();
    auto facility = std::make_unique<app::DesktopLocalNotifications>(center);
    // The raw pointer is taken before the move below hands ownership to the locator. It refers to
    // the current facility only, so the next fresh() has to set it again.
    desktop = facility.get();
    app::ServiceLocator::instance().forget<app::LocalNotifications>();
    app::ServiceLocator::instance().registerSingleton<app::LocalNotifications>(std::move(facility));
    app::NotificationService::install();
  }
  void launchedSecondsAgo(int seconds) {
    // The time is taken from the virtual clock and stored as UTC with milliseconds, so delays
    // counted from the launch agree with the time that settle moves.
    run(prefs->setString(QStringLiteral("appLaunchTime"),
                         app::clock().now().addSecs(-seconds).toUTC().toString(Qt::ISODateWithMs)));
  }
  void setList(const Json& list) {
    remote(QStringLiteral("notification_list"), QString::fromStdString(list.dump()));
  }
  QStringList shownTitles() {
    QStringList out;
    for (const auto& r : center->requests()) out << r.title;
    return out;
  }
  // A missing preference reads as "{}", so the result is an empty object and not a parse error. In
  // these tests a one-time id ends with false once shown, while a delayed id gets true as soon as
  // it is scheduled.
  Json marks() {
    return Json::parse(prefs->getString("storedNotifications").value_or("{}").toStdString());
  }

  std::shared_ptr<platform::notifications::RecordingNotificationCenter> center;
  app::DesktopLocalNotifications* desktop = nullptr;
  QStringList opened;
};

TEST_F(NotificationsTest, OneTimeNotificationsComeFiveSecondsApartAfterTheFirstDelay) {
  const struct {
    int launchedAgo;
    int first, second, third;
  } cases[] = {{10, 25, 30, 35}, {600, 5, 10, 15}};
  for (const auto& c : cases) {
    fresh();
    // Without this the marks of the first case would keep the same three ids from being scheduled
    // in the second.
    run(prefs->remove(QStringLiteral("storedNotifications")));
    launchedSecondsAgo(c.launchedAgo);
    // The third id is a string on purpose: numeric and string ids end up under the same kind of
    // key in the marks, "1", "2" and "3".
    setList(Json::array({{{"id", 1}, {"title", "one"}},
                         {{"id", 2}, {"title", "two"}},
                         {{"id", "3"}, {"title", "three"}}}));
    runDone(app::NotificationService::scheduleStoredNotifications());
    // Stops half a second short of the first showing, at 24.5 s in the first case; the next half
    // second must bring exactly one title.
    settle(Milliseconds(c.first * 1000 - 500), Milliseconds(500));
    EXPECT_TRUE(shownTitles().isEmpty()) << c.launchedAgo;
    settle(Milliseconds(500));
    EXPECT_EQ(shownTitles(), QStringList{"one"}) << c.launchedAgo;
    settle(Milliseconds((c.third - c.first) * 1000));
    EXPECT_EQ(shownTitles(), (QStringList{"one", "two", "three"})) << c.launchedAgo;
  }
  // Two cases with three notifications each. The events add up over both cases, because fresh()
  // replaces the facility and not the event record.
  EXPECT_EQ(events("notification_show").size(), 6);
  // Shown once: applying the list again schedules nothing.
  runDone(app::NotificationService::scheduleStoredNotifications());
  EXPECT_TRUE(desktop->pendingIds().isEmpty());
  EXPECT_EQ(marks(), Json::parse(R"({"1": false, "2": false, "3": false})"));
}

TEST_F(NotificationsTest, AOneTimeNotificationLostAtExitComesBack) {
  launchedSecondsAgo(0);
  setList(Json::array({{{"id", 7}, {"title", "welcome"}}}));
  runDone(app::NotificationService::scheduleStoredNotifications());
  // Pending but not yet shown, so no mark that would hold it back has been written.
  EXPECT_EQ(desktop->pendingIds(), QList<qint64>{7});
  // The process ends before the notification showed.
  app::ServiceLocator::instance().forget<app::NotificationServiceState>();
  // The new facility knows nothing of the pending id, while the preferences are the same. The
  // notification can therefore only come back from the rule list.
  fresh();
  runDone(app::NotificationService::scheduleStoredNotifications());
  // With a launch 0 s ago the first showing is due at 35 s, which 40 s covers.
  settle(Milliseconds(40000), Milliseconds(1000));
  EXPECT_EQ(shownTitles(), QStringList{"welcome"});
  EXPECT_EQ(marks()["7"], false);
}

TEST_F(NotificationsTest, PushedIdsSuppressTheirLocalNotification) {
  launchedSecondsAgo(100);
  // The pushed id is remembered before the list is applied. One id is a number and one a string,
  // as both forms occur in the rules.
  runDone(app::NotificationService::rememberPushedNotification(QVariant(42)));
  runDone(app::NotificationService::rememberPushedNotification(QVariant(QStringLiteral("promo"))));
  setList(Json::array({{{"id", 42}, {"title", "pushed"}},
                       {{"id", "promo"}, {"title", "pushed too"}},
                       {{"id", 43}, {"title", "local"}}}));
  runDone(app::NotificationService::scheduleStoredNotifications());
  settle(Milliseconds(60000), Milliseconds(1000));
  EXPECT_EQ(shownTitles(), QStringList{"local"});
  // An id that is not a number is turned into one by stringBucket with 2^31 as its bucket count,
  // so the same word gives the same id each time.
  EXPECT_EQ(app::NotificationService::notificationId(Json("promo")),
            app::stringBucket("promo", 2147483648LL));
}

TEST_F(NotificationsTest, ADelayedNotificationFiresAfterTheLastLaunchAndIsRescheduledWhileAhead) {
  launchedSecondsAgo(0);
  // Three forms of rule: "2" with "HOURS" is due two hours after the launch, the unreadable delay
  // "soon" falls back to seven days, and the string "true" disables a rule, which then gets no
  // mark either.
  setList(
      Json::array({{{"id", 9}, {"title", "later"}, {"delay_time", "2"}, {"delay_unit", "HOURS"}},
                   {{"id", 10}, {"title", "week"}, {"delay_time", "soon"}},
                   {{"id", 11}, {"title", "off"}, {"disabled", "true"}}}));
  runDone(app::NotificationService::scheduleStoredNotifications());
  EXPECT_EQ(marks(), Json::parse(R"({"9": true, "10": true})"));
  settle(Milliseconds(3600000), Milliseconds(60000));
  runDone(app::NotificationService::scheduleStoredNotifications());
  // One removal for each of the two scheduling runs: the first run also cancels the id before it
  // schedules it.
  EXPECT_EQ(center->removed().count("local-9"), 2)
      << "delayed ones are cancelled and scheduled again";
  // The second hour completes the two hours since the launch. Had the second run counted from its
  // own time, the notification would still be an hour away.
  settle(Milliseconds(3600000), Milliseconds(60000));
  EXPECT_EQ(shownTitles(), QStringList{"later"});
  // Two hours have already passed, so this brings the total to seven days since the launch.
  settle(Milliseconds(7 * 86400000LL - 7200000), Milliseconds(3600000));
  EXPECT_EQ(shownTitles(), (QStringList{"later", "week"}));
  // Once passed, not scheduled again.
  runDone(app::NotificationService::scheduleStoredNotifications());
  EXPECT_TRUE(desktop->pendingIds().isEmpty());
}

TEST_F(NotificationsTest, ATapOpensItsLinkThroughTheLinkPolicy) {
  launchedSecondsAgo(600);
  setList(Json::array({{{"id", 5}, {"title", "news"}, {"url", "https://example.com/news"}},
                       {{"id", 6}, {"title", "plain"}}}));
  runDone(app::NotificationService::scheduleStoredNotifications());
  settle(Milliseconds(20000), Milliseconds(1000));
  ASSERT_EQ(shownTitles().size(), 2);
  // The centre knows a local notification by "local-" followed by its id. This one has no url, so
  // the tap leaves neither an opened link nor a click event.
  center->click(QStringLiteral("local-6"));
  settle();
  EXPECT_TRUE(opened.isEmpty()) << "no link, nothing opened";
  EXPECT_TRUE(events("notification_click").isEmpty());
  center->click(QStringLiteral("local-5"));
  settle();
  // The link arrives in this list because SetUp routed desktop urls into it.
  EXPECT_EQ(opened, QStringList{"https://example.com/news"});
  ASSERT_EQ(events("notification_click").size(), 1);
  EXPECT_EQ(events("notification_click")[0]["id"], 5);
}

TEST_F(NotificationsTest, NothingIsScheduledBeforeTheFacilityIsInitialised) {
  // Takes back the initialisation done in SetUp; the launch time and list below would otherwise
  // bring the title after 5 s.
  app::ServiceLocator::instance().forget<app::NotificationInitResult>();
  launchedSecondsAgo(600);
  setList(Json::array({{{"id", 1}, {"title", "one"}}}));
  runDone(app::NotificationService::scheduleStoredNotifications());
  settle(Milliseconds(60000), Milliseconds(1000));
  EXPECT_TRUE(shownTitles().isEmpty());
  // An unreadable list leaves the marks as they were.
  runDone(app::initNotifications(true));
  // A mark set by hand, for an id not in any list here, shows whether the failed parse rewrites
  // the preference.
  run(prefs->setString(QStringLiteral("storedNotifications"), R"({"3": false})"));
  remote(QStringLiteral("notification_list"), QStringLiteral("not json"));
  runDone(app::NotificationService::scheduleStoredNotifications());
  EXPECT_EQ(marks(), Json::parse(R"({"3": false})"));
}

}  // namespace

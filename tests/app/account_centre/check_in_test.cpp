// The daily check-in against the development backend: the counters and the refetch time of a
// status answer, at most one status request a second, a check-in that adds plan time and shows
// its count, "already checkin" with the next time and the error key's title chain, "not access",
// the remote switch that sends nothing, one check-in for two presses, and the card's view and
// dialogs in every theme.

#include "user_world.h"

#include "app/account_centre/check_in.h"
#include "app/backend/api_errors.h"
#include "app/core/core.h"
#include "app/core/locale_model.h"
#include "app/shell/dialogs.h"
#include "app/shell/shell.h"
#include "app/shell/theme.h"

#include "qml_harness.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// Signs users in against the development backend, runs time on a virtual clock and reads dialogs
// from the router's entries, so most tests need no drawn page. Counters come either from the
// backend through checkinControl() or straight from a JSON answer given to the user model.
class CheckInTest : public UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    app::ServiceLocator& locator = app::ServiceLocator::instance();
    app::registerCore(locator);
    app::registerShell(locator);
    app::registerAccountCentre(locator);
  }
  // The check-in control of the development backend (the account's own counters and rule).
  void checkinControl(Json body) {
    // The body is a copy, so callers pass just the settings they change and the demo account is
    // added here.
    body["account"] = usertest::kDemo;
    QNetworkRequest request(
        QUrl(stack->controlUrl() + QStringLiteral("/control/accounts/checkin")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(body.dump()));
    // ASSERT macros leave the function without a value, so this helper has to stay void.
    ASSERT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, 10000));
    const Json answer = app::parseJson(reply->readAll());
    // The caller owns a finished reply. Its body is read before the deletion is queued.
    reply->deleteLater();
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  }
  // Status requests and real check-ins share one path and differ in skip_checkin: true asks for
  // the status, false checks in, and without the argument both are counted. Comparing the dumped
  // JSON also checks the type, since a text "true" dumps with its quotes and a missing value dumps
  // as null. Callers take since from lastSeq() just before the action they measure.
  int checkInRequests(qint64 since, std::optional<bool> skip = std::nullopt) {
    int n = 0;
    for (const Json& r : requests(since))
      if (r.value("path", std::string()) == "/api/v3/user/checkin" &&
          (!skip || r["params"].value("skip_checkin", Json()).dump() == (*skip ? "true" : "false")))
        ++n;
    return n;
  }
  std::unique_ptr<app::CheckInButtonState> button() {
    auto state = std::make_unique<app::CheckInButtonState>();
    // The QML engine makes these two calls for an element it creates. No engine is involved here,
    // so they are made by hand, in the engine's order.
    state->classBegin();
    state->componentComplete();
    return state;
  }
  QString dialogText(const char* key) {
    app::RouteEntry* top = topDialog();
    // With no dialog open this gives an empty string, so a comparison with a real text fails
    // instead of reading through a null pointer.
    return top ? top->viewProperties().value(QString::fromLatin1(key)).toString() : QString();
  }
  static QString tr(const char* key) {
    return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
  }
  // The outcome dialog is on top (the loading dialog's view, which would close it, is not
  // shown here, so its entry stays below).
  bool outcomeShown(app::CheckInButtonState& state) {
    app::RouteEntry* top = topDialog();
    return !state.busy() && top && top->pageUrl() == app::kAppDialogUrl;
  }
  // Waits for the dialog and not for the end of the check-in, because the flow goes on afterwards:
  // the value the dialog is closed with decides which page opens.
  void pressAndSettle(app::CheckInButtonState& state) {
    app::runGuarded(state.checkIn());
    ASSERT_TRUE(until([&] { return outcomeShown(state); }));
  }
  // The status request the adoption of the user started has ended.
  void statusSettled() {
    // A request still running could add to a test's request count, or bring its answer after the
    // test has set other counters.
    ASSERT_TRUE(until([&] { return !api->isInFlight(app::kCheckInStatusKey); }));
  }
  QNetworkAccessManager nam;
};

TEST_F(CheckInTest, TheStatusCarriesTheLargerCountAndTheLimit) {
  app::AppUserModel& model = signedIn();
  statusSettled();
  // The status holds one count for the device and one for the user, and the larger is shown: 2 and
  // 3 with a limit of 5 give "3/5".
  checkinControl(Json{{"device_count", 2}, {"user_count", 3}, {"limit", 5}});
  // Moves past the one-second limit that the sign-in's own status request started. Otherwise the
  // calls below could send nothing.
  clock->advance(app::Milliseconds(1500));
  const qint64 seq = lastSeq();
  // Two triggers at once send one status request, and none within the second after it.
  QCoro::Task<> first = model.refreshCheckInStatus();
  // A QCoro task starts running when it is called, so this second call begins while the first is
  // still under way.
  QCoro::Task<> second = model.refreshCheckInStatus();
  awaitDone(std::move(first));
  awaitDone(std::move(second));
  // The virtual clock has not moved since the first call, so this one still falls within its
  // second.
  awaitDone(model.refreshCheckInStatus());
  EXPECT_EQ(checkInRequests(seq, true), 1);
  EXPECT_EQ(checkInRequests(seq, false), 0) << "a status request checks nobody in";
  EXPECT_EQ(model.user()->checkedInCount, 3);
  EXPECT_EQ(model.user()->checkInLimit, 5);
  ASSERT_TRUE(model.nextCheckInTime());
  EXPECT_EQ(model.nextCheckInTime()->toUTC().time(), QTime(0, 0)) << "the next UTC midnight";
  EXPECT_EQ(button()->countText(), "3/5");
  // One counted check-in is enough for checkedIn, which is true here at 3 of 5 and does not wait
  // for the limit.
  EXPECT_TRUE(button()->checkedIn());
  clock->advance(app::Milliseconds(1100));
  awaitDone(model.refreshCheckInStatus());
  EXPECT_EQ(checkInRequests(seq, true), 2) << "a second later it asks again";

  // A status whose counters are not all integers keeps them but takes a real refetch time;
  // the zero time (year 1) or a text that is no time keeps the refetch time before.
  const QDateTime before = *model.nextCheckInTime();
  // The rows run in order on one model, each starting from what the last one left. The count
  // therefore stays at 3 until the final row, where the larger of 1 and 0 makes it 1.
  struct Case {
    const char* name;
    Json answer;
    std::optional<qint64> count;
    bool newTime;
  };
  // One bad counter discards the whole set: in the first row the user count is a proper 4, but the
  // device count is the text "4", so 3 stays. The time in the same answer is judged separately and
  // is taken.
  const std::vector<Case> cases = {
      {"texts for counters",
       Json{{"current_device_checkin_count", "4"},
            {"current_user_checkin_count", 4},
            {"total_checkin_limit", 6},
            {"status_refetch_time", "2031-02-03 04:05:06"}},
       3, true},
      {"a fraction",
       Json{{"current_device_checkin_count", 1.5},
            {"current_user_checkin_count", 1},
            {"total_checkin_limit", 6}},
       3, false},
      {"the zero time", Json{{"status_refetch_time", "0001-01-01 00:00:00"}}, 3, false},
      {"not a time", Json{{"status_refetch_time", "tomorrow"}}, 3, false},
      {"integers",
       Json{{"current_device_checkin_count", 1},
            {"current_user_checkin_count", 0},
            {"total_checkin_limit", 2}},
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QDateTime was = *model.nextCheckInTime();
    // The answer goes straight into the model without a request, so the one-second limit plays no
    // part.
    model.applyCheckInStatus(c.answer);
    EXPECT_EQ(model.user()->checkedInCount, c.count);
    if (c.newTime)
      EXPECT_EQ(model.nextCheckInTime()->toUTC(),
                QDateTime(QDate(2031, 2, 3), QTime(4, 5, 6), Qt::UTC));
    else
      EXPECT_EQ(*model.nextCheckInTime(), was);
  }
  // The time taken from the first row has outlasted the later rows, none of which held a usable
  // one.
  EXPECT_NE(*model.nextCheckInTime(), before);
}

TEST_F(CheckInTest, ACheckInAddsPlanTimeThenTheNextIsRefusedWithTheNextTime) {
  app::AppUserModel& model = signedIn();
  statusSettled();
  // A limit of 1 lets the first check-in succeed and makes the second one a refusal.
  checkinControl(Json{{"device_count", 0}, {"user_count", 0}, {"limit", 1}});
  const QDateTime endBefore = *model.user()->endTime;
  // Set beforehand, so that the false expected below can only come from the check-in.
  model.setNewUser(true);
  auto state = button();
  EXPECT_FALSE(state->checkedIn());
  const qint64 seq = lastSeq();
  // Two presses at once run one check-in.
  app::runGuarded(state->checkIn());
  // The busy flag is set before the first wait, during the call itself. This is what makes the
  // second press below do nothing.
  EXPECT_TRUE(state->busy());
  app::runGuarded(state->checkIn());
  ASSERT_TRUE(until([&] { return outcomeShown(*state); }));
  EXPECT_EQ(checkInRequests(seq, false), 1);
  EXPECT_EQ(dialogText("title"), tr("checkin_success_title"));
  EXPECT_EQ(dialogText("message"),
            app::service<app::LocaleModel>().translate(
                QStringLiteral("checkin_success_with_count_msg"),
                app::TranslationLookup{std::nullopt,
                                       {{"checkedInCount", "1"}, {"checkInLimit", "1"}},
                                       nullptr,
                                       std::nullopt}));
  EXPECT_EQ(model.user()->checkedInCount, 1);
  // The plan grows by 1440 minutes, or 86400 seconds, counted from its old end and not from the
  // present time.
  EXPECT_EQ(endBefore.secsTo(*model.user()->endTime), 1440 * 60) << "a day more";
  EXPECT_FALSE(model.newUser()) << "no longer a new user";
  EXPECT_TRUE(state->checkedIn());
  EXPECT_EQ(state->countText(), "1/1");
  ASSERT_EQ(events("check_in").size(), 1);
  // The event's value is 1 for a check-in that counted and 0 for a refused one, which also carries
  // the reason in its type.
  EXPECT_EQ(events("check_in").first()["value"], 1);
  app::service<app::AppRouter>().closeAllDialogs();

  // Again: "already checkin" for this device, with the next time; the dismiss button leads to
  // the store.
  pressAndSettle(*state);
  EXPECT_EQ(dialogText("title"), tr("device_checked_in_title")) << "the error key's title first";
  // The model's time is converted to local time, the form in which the dialog shows it.
  const QString next = model.nextCheckInTime()->toLocalTime().toString("yyyy-MM-dd HH:mm");
  EXPECT_TRUE(dialogText("message").contains(next)) << dialogText("message").toStdString();
  EXPECT_EQ(dialogText("dismissLabel"), tr("menu_plan"));
  EXPECT_EQ(events("check_in").last()["value"], 0);
  EXPECT_EQ(events("check_in").last()["type"], "checked in");
  // The value true stands for the dismiss button. The flow resumes with it and opens the store a
  // little later, hence the wait on the next line.
  app::service<app::AppRouter>().closeDialog(true);
  ASSERT_TRUE(until([&] { return app::service<app::AppRouter>().currentPath() == "/store"; }));
}

// First gives made-up errors to describeCheckInFailure(), which needs no backend answer, then runs
// whole presses for an account without check-in and for the remote switch.
TEST_F(CheckInTest, RefusalsAndTheSwitch) {
  app::AppUserModel& model = signedIn();
  statusSettled();
  auto state = button();
  // The failure dialog's title chain and message.
  auto refusal = [](Json data) {
    // Wraps the fields as the exception of a refused call, held in an exception_ptr because that
    // is what describeCheckInFailure() takes.
    app::ErrorMap map;
    map.fields = std::move(data);
    return std::make_exception_ptr(app::ApiException::fromErrorMap(map));
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool warning;
    QStringList titles;
    const char* message;  // null: not compared
  };
  // An error key adds its own title in front of the general one only when a real next time comes
  // with it: "user" gives user_checked_in_title and then checked_in_title, but the year 1 time or
  // no time leaves just the second. Known refusals are warnings. Other reasons and plain errors
  // are failures that show their own message.
  const std::vector<Case> cases = {
      {"already, with a next time",
       refusal(Json{{"status", "fail"},
                    {"reason", "already checkin"},
                    {"error_key", "user"},
                    {"next_available_checkin_time", "2031-02-03 04:05:00"}}),
       true,
       {"user_checked_in_title", "checked_in_title"},
       nullptr},
      {"already, the zero time drops the key",
       refusal(Json{{"status", "fail"},
                    {"reason", "already checkin"},
                    {"error_key", "user"},
                    {"next_available_checkin_time", "0001-01-01 00:00:00"}}),
       true,
       {"checked_in_title"},
       nullptr},
      {"already, no time at all",
       refusal(Json{{"status", "fail"}, {"reason", "already checkin"}, {"error_key", "device"}}),
       true,
       {"checked_in_title"},
       nullptr},
      {"not access",
       refusal(Json{{"status", "fail"}, {"reason", "not access"}}),
       true,
       {"checkin_not_needed_title"},
       nullptr},
      {"another reason, the message",
       refusal(Json{{"status", "fail"}, {"reason", "busy"}, {"message", "Try later"}}),
       false,
       {"checkin_failed_title"},
       "Try later"},
      {"a plain failure",
       std::make_exception_ptr(app::UserCallError(QStringLiteral("offline"))),
       false,
       {"checkin_failed_title"},
       "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::CheckInFailure f = app::describeCheckInFailure(c.error);
    EXPECT_EQ(f.warning, c.warning);
    EXPECT_EQ(f.titleKeys, c.titles);
    if (c.message) {
      EXPECT_EQ(f.message, c.message);
    }
  }
  // Describing a refusal also changes the signed-in user: its counters are applied like those of a
  // status answer, so 2 for the device and 1 for the user give a count of 2.
  const app::CheckInFailure withTime = app::describeCheckInFailure(
      refusal(Json{{"reason", "already checkin"},
                   {"next_available_checkin_time", "2031-02-03 04:05:00"},
                   {"current_device_checkin_count", 2},
                   {"current_user_checkin_count", 1},
                   {"total_checkin_limit", 2}}));
  // The expected text is built with checkInTime() too, so the comparison does not fix a time zone
  // of its own.
  const QString next = app::checkInTime(Json("2031-02-03 04:05:00"))->toString("yyyy-MM-dd HH:mm");
  EXPECT_TRUE(withTime.message.contains(next)) << withTime.message.toStdString();
  EXPECT_TRUE(withTime.message.contains("2")) << "the counts";
  EXPECT_EQ(model.user()->checkedInCount, 2) << "the refusal's counters are applied";

  // Check-in does not apply to this account: a warning; its share button leads to "share".
  checkinControl(Json{{"applies", false}});
  pressAndSettle(*state);
  EXPECT_EQ(dialogText("title"), tr("checkin_not_needed_title"));
  EXPECT_EQ(dialogText("message"), tr("checkin_not_needed_msg"));
  // The text "share" is the result of the share button, as true is that of the dismiss button, and
  // each leads to its own page.
  app::service<app::AppRouter>().closeDialog(QStringLiteral("share"));
  ASSERT_TRUE(until([&] { return app::service<app::AppRouter>().currentPath() == "/share"; }));

  // Switched off remotely: the off dialog with the configured text, nothing sent.
  stack->state().configKeys["checkin_status"] = "0";
  const qint64 seq = lastSeq();
  // The test changed the backend's key without refreshing the configuration, so the press itself
  // has to pick up the new value.
  pressAndSettle(*state);
  // No skip value is given, so a status request would count here as well as a check-in.
  EXPECT_EQ(checkInRequests(seq), 0);
  EXPECT_EQ(dialogText("title"), tr("checkin_off_title"));
  EXPECT_EQ(dialogText("message"), "Check-in is paused for maintenance.");
}

TEST_F(CheckInTest, AVisitorGetsTheAccountPromptAndSendsNothing) {
  users();
  auto state = button();
  const qint64 seq = lastSeq();
  app::runGuarded(state->checkIn());
  // Waits for any dialog at all, because outcomeShown() accepts only the page used for check-in
  // outcomes.
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(dialogText("title"), tr("account_required_title"));
  EXPECT_EQ(checkInRequests(seq), 0);
  // The button is free again while the prompt is still open.
  EXPECT_FALSE(state->busy());
}

// The card before and after a check-in and its dialogs, in every theme.
TEST_F(CheckInTest, TheCardAndItsDialogsInEveryTheme) {
  app::AppUserModel& model = signedIn();
  statusSettled();
  checkinControl(Json{{"device_count", 0}, {"user_count", 0}, {"limit", 3}});
  testsupport::QmlHarness harness(QSize(140, 90));
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    // Sets the count back to 0, since the pass for the brand before left the card at 2 of 3.
    model.applyCheckInStatus(Json{{"current_device_checkin_count", 0},
                                  {"current_user_checkin_count", 0},
                                  {"total_checkin_limit", 3}});
    model.notifyListeners();
    QQuickItem* card = harness.load(QUrl("qrc:/qt/qml/Plenvik/AccountCentre/CheckInButton.qml"));
    ASSERT_NE(card, nullptr) << harness.warningText().toStdString();
    // No layout surrounds the card here, so its width is set by hand and its height follows from
    // its content at that point.
    card->setSize(QSizeF(brand == QString("quorvane") ? 120 : 64, card->implicitHeight()));
    EXPECT_EQ(harness.text("checkInLabel"), tr("check_in"));
    EXPECT_FALSE(harness.item("checkInCount")->isVisible());
    const QImage before = harness.capture();
    harness.savePng("app.account_centre", QStringLiteral("checkin_card_%1_before").arg(brand));
    model.applyCheckInStatus(Json{{"current_device_checkin_count", 1},
                                  {"current_user_checkin_count", 2},
                                  {"total_checkin_limit", 3}});
    model.notifyListeners();
    // Lets the change reach the loaded card before its text and picture are read.
    app::VirtualClock::drainEvents();
    EXPECT_EQ(harness.text("checkInCount"), "2/3");
    EXPECT_TRUE(harness.item("checkInCount")->isVisible());
    EXPECT_NE(harness.capture(), before) << "a counted check-in changes the card";
    harness.savePng("app.account_centre", QStringLiteral("checkin_card_%1_after").arg(brand));
    EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();
  }

  // The dialogs: success, already checked in, off.
  testsupport::QmlHarness dialogs(QSize(420, 400));
  auto state = button();
  checkinControl(Json{{"device_count", 0}, {"user_count", 0}, {"limit", 1}});
  // The order matters: with a limit of 1 the first press uses up the check-in, the second is
  // refused for that reason, and the third finds the switch off.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"success", [] {}},
      {"already", [] {}},
      {"off", [&] { stack->state().configKeys["checkin_status"] = "0"; }},
  };
  for (const auto& [name, before] : steps) {
    before();
    pressAndSettle(*state);
    app::RouteEntry* dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
      app::applyBrandTheme(QString::fromLatin1(brand));
      // Loads the page and properties of the router's entry into the harness, so one press
      // supplies the same dialog for all three themes.
      ASSERT_NE(dialogs.load(dialog->pageUrl(), dialog->pageProperties()), nullptr)
          << dialogs.warningText().toStdString();
      dialogs.savePng("app.account_centre", QStringLiteral("checkin_%1_%2").arg(name, brand));
    }
    // An outcome dialog left open would satisfy outcomeShown() and could be taken for the result
    // of the next press.
    app::service<app::AppRouter>().closeAllDialogs();
  }
  // Puts back the switch and the theme that the loops above changed.
  stack->state().configKeys["checkin_status"] = "1";
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

}  // namespace

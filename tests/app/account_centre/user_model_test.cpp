// The app-wide user state against the development backend: the stored session across a
// restart, the status refresh, the refusals that keep the user signed in, the session
// rejection, sign-out, the user type and the wait for a status request already in flight.

#include "user_world.h"

#include "app/backend/backend_steps.h"
#include "app/backend/translations.h"
#include "app/core/service_locator.h"
#include "platform/keychain/memory_store.h"

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// Follows a user record through the model: taken from a status answer, written to the secure
// store, read back by a restarted model, and dropped at sign-out or rejection. The accounts
// control changes the server's side, which the model learns from its next refresh, while the
// recording connection shows which tunnel calls the model made. Errors take one of two roads: a
// rejected session of a signed-in user leads to the logged-out dialog, and other failures go back
// to the caller. Time is virtual, so retries and wait limits are reached by advancing the clock.
class UserModelTest : public UserWorld {};

TEST_F(UserModelTest, TheSessionSurvivesARestart) {
  // Started before anyone has signed in, to show what a model makes of a store without a session.
  app::AppUserModel& first = restart();
  EXPECT_FALSE(first.isSignedIn());
  EXPECT_EQ(first.userType(), "anonymous");

  app::AppUserModel& model = signedIn();
  // A copy, because the restart below replaces the model and a reference into the old one could
  // not be compared afterwards.
  const app::UserRecord before = *model.user();
  EXPECT_EQ(before.name, "demo");
  EXPECT_EQ(before.type, "vip");
  // 123 therefore stands for 12.3 points.
  EXPECT_EQ(before.point, 123) << "the score is kept in tenths";
  EXPECT_EQ(before.deviceCount, 1);
  EXPECT_EQ(model.userType(), "vip");
  // The native side was handed the new user's credentials.
  EXPECT_TRUE(connection->calls.contains(QStringLiteral("set_token:") + *before.uid));

  const std::optional<Json> stored = storedUser();
  ASSERT_TRUE(stored);
  EXPECT_EQ(backendtest::q((*stored)["token"]), before.token);

  app::AppUserModel& again = restart();
  ASSERT_TRUE(again.user());
  EXPECT_TRUE(again.isSignedIn());
  EXPECT_EQ(again.user()->uid, before.uid);
  EXPECT_EQ(again.user()->token, before.token);
  EXPECT_EQ(again.user()->endTime, before.endTime);
  EXPECT_EQ(again.userType(), "vip");
  // Compares addresses, not contents. An equal copy would pass a comparison by value today and go
  // stale at the next refresh.
  EXPECT_EQ(app::userState().currentUser(), &*again.user())
      << "the core services read the same record";
}

TEST_F(UserModelTest, ARefreshReplacesAndStoresTheRecord) {
  app::AppUserModel& model = signedIn();
  // Copied before the refresh, since the answer replaces the whole record.
  const QString token = model.user()->token;
  accountsControl("change", Json{{"account", "demo"}, {"score", 4560}});

  const app::UserRecord answered = await(model.refreshStatus());
  // The control was given 4560 and the record holds 456, a tenth of it. The same value must turn
  // up in three places: the returned record, the model and the store.
  EXPECT_EQ(answered.point, 456);
  EXPECT_EQ(model.user()->point, 456);
  EXPECT_EQ(model.user()->token, token) << "the answer's token map is filled with the token sent";
  EXPECT_EQ(model.user()->deviceCount, 1) << "an answer without the device list keeps the count";
  EXPECT_EQ((*storedUser())["point"], 456);
  EXPECT_TRUE(api->fetchTime(app::kUserStatusKey).has_value());
  EXPECT_FALSE(model.statusInFlight());

  // With a maximum age a fresh status is not asked for again; the caller still gets its answer.
  const qint64 seq = lastSeq();
  app::StatusRefreshOptions fresh;
  fresh.maxAge = app::Milliseconds(60000);
  // The fetch time was left by the refresh above and the clock has not been moved on, so the
  // record is well within 60 s and is answered from the model.
  EXPECT_EQ(await(model.refreshStatus(fresh)).point, 456);
  EXPECT_TRUE(requests(seq).empty());
}

TEST_F(UserModelTest, NoTimeOrNoTrafficKeepsTheUserSignedInAndDisconnects) {
  struct Case {
    const char* name;
    Json change;
    const char* reason;
  };
  // The first plan ended a minute ago, the second has no traffic left. The server gives a
  // different reason for each, and the model must treat both as a state of the account and not as
  // a failed request.
  const std::vector<Case> cases = {
      {"plan ended", Json{{"plan_end", -60}}, "not time"},
      {"traffic used up", Json{{"flow", 0}}, "not flow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::AppUserModel& model = signedIn();
    Json change = c.change;
    change["account"] = "demo";
    accountsControl("change", change);
    // The tunnel is marked as up so that there is something to take down, and the recorded calls
    // are cleared so that a disconnect found later belongs to this refresh.
    connection->storeTunnelUp(true);
    connection->calls.clear();
    // Returns normally, although the same call throws when the token itself is refused.
    await(model.refreshStatus());
    EXPECT_TRUE(model.isSignedIn());
    EXPECT_EQ(model.user()->dataReason(), c.reason);
    EXPECT_EQ(model.userType(), "free_purchased");
    // The flag separates two kinds of user without a running plan: free_purchased by default, free
    // once it is set. It is reset below so that the next case starts alike.
    model.setNeverPurchased(true);
    EXPECT_EQ(model.userType(), "free");
    model.setNeverPurchased(false);
    // Polled, because the disconnect may still be on its way when the refresh has returned.
    EXPECT_TRUE(until([&] { return connection->calls.contains("disconnect"); }));
    EXPECT_EQ(dialogCount(), 0);
    // Back to a plan with time and traffic for the next case.
    accountsControl("change",
                    Json{{"account", "demo"}, {"plan_end", 2592000}, {"flow", "unlimited"}});
  }
}

TEST_F(UserModelTest, AnInvalidTokenShowsOneLoggedOutDialogAndSignsOut) {
  app::AppUserModel& model = signedIn();
  // Copied now, while the record exists. The backend's control takes the same id as a number.
  const QString tokenId = model.user()->tokenId();
  ASSERT_FALSE(tokenId.isEmpty());
  accountsControl("revoke", Json{{"tid", tokenId.toLongLong()}});

  // The second refusal arrives while the first is still waiting for its dialog to be closed, which
  // is when a second dialog could appear.
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(await(model.refreshStatus()), app::SessionEnded)
        << "a rejected session is not the caller's failure to show";
  EXPECT_TRUE(model.sessionRejected());
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  // Lets queued events run before counting. A second dialog still waiting in the queue would
  // otherwise be missed and the count would pass by luck.
  app::VirtualClock::drainEvents();
  EXPECT_EQ(dialogCount(), 1) << "two rejections, one dialog";
  EXPECT_EQ(topDialog()->viewProperties().value("title").toString(),
            app::service<app::LocaleModel>().translate(QStringLiteral("device_logged_out_title")));
  EXPECT_TRUE(model.isSignedIn()) << "signed out only when the dialog is closed";

  // Closes the dialog as the user would. The sign-out that follows takes some turns of the event
  // loop, hence the wait for the rejection mark to clear.
  app::service<app::AppRouter>().rootNavigator()->pop(true);
  ASSERT_TRUE(until([&] { return !model.sessionRejected(); }));
  EXPECT_FALSE(model.isSignedIn());
  EXPECT_FALSE(model.user());
  EXPECT_FALSE(storedUser()) << "the stored record is deleted";
  EXPECT_EQ(app::service<app::AppRouter>().currentLocation(), "/");

  // Without a user the same answer goes to the caller.
  const std::exception_ptr given =
      model.handleApiError(std::make_exception_ptr(app::UserCallError("invalid token")));
  // handleApiError does not throw. It hands back the error to show, and the caller decides whether
  // to rethrow it.
  EXPECT_THROW(std::rethrow_exception(given), app::UserCallError);
}

// The backend's content and translation loads hand a rejected session to the account centre:
// signed in, it ends the session (the logged-out dialog); signed out, the caller gets it.
TEST_F(UserModelTest, ALoadRefusedForARejectedSessionEndsTheSession) {
  app::AppUserModel& model = signedIn();
  // The loads hand a rejection on only while a screen is shown (the shell says so).
  class ShownScreen final : public app::ShellSteps {
   public:
    bool hasScreen() const override { return true; }
  };
  // The base type is named explicitly. Left to deduction, the object would be registered as a
  // ShownScreen, and a lookup of ShellSteps would not find it.
  app::ServiceLocator::instance().registerSingleton<app::ShellSteps>(
      std::make_shared<ShownScreen>());
  // Collects what reaches the caller's handler. It stays empty as long as the model takes the
  // error over.
  QList<std::exception_ptr> toCaller;
  const auto onError = [&](std::exception_ptr e) { toCaller << e; };
  app::handleLocaleApiError(std::make_exception_ptr(app::UserCallError("invalid token")), onError);
  EXPECT_TRUE(toCaller.isEmpty());
  // Already true when the handler returns, while the dialog needs turns of the event loop and is
  // waited for.
  EXPECT_TRUE(model.sessionRejected());
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->viewProperties().value("title").toString(),
            app::service<app::LocaleModel>().translate(QStringLiteral("device_logged_out_title")));
  app::service<app::AppRouter>().rootNavigator()->pop(true);
  ASSERT_TRUE(until([&] { return !model.sessionRejected(); }));
  EXPECT_FALSE(model.isSignedIn());

  // The user is gone by now, so a rejection has no session to end and the error lands in the
  // caller's list.
  app::handleLocaleApiError(std::make_exception_ptr(app::UserCallError("invalid user")), onError);
  EXPECT_EQ(toCaller.size(), 1) << "no session to end: the caller's handler";
}

TEST_F(UserModelTest, TheErrorHandlerTellsMessagesApart) {
  app::AppUserModel& model = users();
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool handleRejection;
    QString expected;
  };
  const QString unexpected =
      app::service<app::LocaleModel>().translate(QStringLiteral("unexpected_error"));
  // The int 42 is an exception without any text, which forces the translated fallback. The last
  // case carries a rejection's text but has the check turned off, so it is handled as an ordinary
  // message.
  const std::vector<Case> cases = {
      {"refusal text", std::make_exception_ptr(app::UserCallError("over limit")), true,
       "over limit"},
      {"no text", std::make_exception_ptr(42), true, unexpected},
      {"api failure",
       std::make_exception_ptr(app::ApiException(std::nullopt, "boom", std::nullopt)), true,
       "boom"},
      {"rejection check off", std::make_exception_ptr(app::UserCallError("invalid token")), false,
       "invalid token"},
  };
  int notices = 0;
  QObject::connect(&model, &app::UserModel::changed, [&] { ++notices; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ApiErrorOptions o;
    o.checkSession = c.handleRejection;
    // Taken per case: the first call must add exactly one notice, and the repeat with notify off
    // must leave the count there.
    const int before = notices;
    const std::exception_ptr given = model.handleApiError(c.error, o);
    EXPECT_EQ(app::failureMessage(given).value_or(QString()), c.expected);
    EXPECT_EQ(notices, before + 1) << "the listeners hear of the failure";
    o.notify = false;
    model.handleApiError(c.error, o);
    EXPECT_EQ(notices, before + 1);
  }
}

TEST_F(UserModelTest, AnAdministratorKeepsOnlyTheRolesAfterSignOut) {
  // Set before signing in, so that the status answer already carries the roles. The text is split
  // at the comma, trimmed and put in lower case: "Admin, tester" becomes admin and tester.
  accountsControl("change", Json{{"account", "demo"}, {"roles", "Admin, tester"}});
  app::AppUserModel& model = signedIn();
  EXPECT_TRUE(model.hasRole("admin"));
  const QString tokenId = model.user()->tokenId();
  ASSERT_TRUE(tokenIdsOf("demo").contains(tokenId));
  // With the tunnel up, signing out has a connection to end, which the recorded disconnect
  // confirms.
  connection->storeTunnelUp(true);
  awaitDone(model.signOut());
  EXPECT_FALSE(model.user());
  EXPECT_TRUE(connection->calls.contains("disconnect"));
  EXPECT_TRUE(until([&] { return !tokenIdsOf("demo").contains(tokenId); }))
      << "the token is deleted on the server";

  // For an administrator the stored record is not deleted but stripped: the roles stay, while the
  // token, the uid and the token list are emptied. An absent data field and an empty one are both
  // accepted.
  const std::optional<Json> stored = storedUser();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(!stored->contains("data") || (*stored)["data"] == Json::object());
  EXPECT_EQ((*stored)["token"], "") << "no token is kept";
  EXPECT_TRUE((*stored)["uid"].is_null());
  EXPECT_TRUE((*stored)["tokens"].empty());
  EXPECT_EQ((*stored)["roles"], Json::array({"admin", "tester"}));

  app::AppUserModel& again = restart();
  EXPECT_FALSE(again.user());
  EXPECT_EQ(again.userType(), "anonymous");
  // The roles come back from the store without a user. They are kept apart from hasRole, so nobody
  // gains an administrator's rights by restarting after a sign-out.
  EXPECT_EQ(again.rememberedRoles(), (QStringList{"admin", "tester"}));
  EXPECT_FALSE(again.hasRole("admin")) << "remembered roles are not a user's roles";
}

// Each sign-out step runs whatever the one before did: a tunnel that fails to go down still
// leaves the token deleted on the server and the listeners told.
TEST_F(UserModelTest, AFailingSignOutStepDoesNotSkipTheNextOnes) {
  class FailingDisconnect : public usertest::RecordingConnection {
   public:
    QCoro::Task<> disconnect() override {
      // Recorded before the throw, so that the test can tell a failed disconnect from one that was
      // never tried.
      calls << QStringLiteral("disconnect");
      throw app::AppError("the tunnel did not go down");
      // Never reached, but needed: it makes the function a coroutine. Without it the exception
      // would leave the call itself instead of coming out when the task is awaited.
      co_return;
    }
  };
  // Held by its own type, so the test can read its calls. The fixture's connection is not the one
  // in use here.
  auto failing = std::make_shared<FailingDisconnect>();
  app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(failing);
  app::AppUserModel& model = signedIn();
  const QString tokenId = model.user()->tokenId();
  ASSERT_TRUE(tokenIdsOf("demo").contains(tokenId));
  failing->storeTunnelUp(true);
  int notices = 0;
  QObject::connect(&model, &app::UserModel::changed, [&] { ++notices; });
  // The disconnect's error must stop inside signOut; if it came out here, the checks below would
  // not run.
  awaitDone(model.signOut());
  EXPECT_TRUE(failing->calls.contains("disconnect"));
  EXPECT_FALSE(model.user());
  EXPECT_FALSE(storedUser());
  EXPECT_TRUE(until([&] { return !tokenIdsOf("demo").contains(tokenId); }))
      << "the token is deleted on the server after the failed disconnect";
  EXPECT_GE(notices, 1) << "the listeners hear of the sign-out";
}

TEST_F(UserModelTest, SignOutCleansUpWithoutAChosenHost) {
  app::AppUserModel& model = signedIn();
  const QString tokenId = model.user()->tokenId();
  // Without a resolved host there is nowhere to send the deletion, but the local sign-out must
  // still go through: the user and the stored record are gone while the token stays on the server.
  app::service<app::HostState>().domainsResolved = false;
  awaitDone(model.signOut());
  EXPECT_FALSE(model.user());
  EXPECT_FALSE(storedUser());
  EXPECT_TRUE(tokenIdsOf("demo").contains(tokenId))
      << "the server's token is deleted only with a chosen host";
}

TEST_F(UserModelTest, TheUserTypeFollowsTheRecordAndTheFlags) {
  app::AppUserModel& model = users();
  // Builds a record the way an answer would, from a server-shaped map. The reason is added when
  // given, so the default is an accepted status.
  auto record = [](Json user, const char* status = "ok", const char* reason = nullptr) {
    Json data = {{"status", status}, {"token", {{"token", "t"}}}, {"user", user}};
    if (reason) data["reason"] = reason;
    return app::UserRecord::fromServerData(data);
  };
  const QString inAMonth = app::clock().now().toUTC().addDays(30).toString("yyyy-MM-dd HH:mm:ss");
  // The milliseconds matter: in a format of whole seconds the half second would be cut off, and
  // the end could fall at or before now.
  const QString halfASecond =
      app::clock().now().toUTC().addMSecs(500).toString("yyyy-MM-dd HH:mm:ss.zzz");
  struct Case {
    const char* name;
    std::optional<app::UserRecord> user;
    QString type;
  };
  // A guest is anyone whose record does not name a real user: uid 0 even with a name, a uid
  // without one, or a refused record. With half a second left, the vip is already treated as out
  // of time.
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, "anonymous"},
      {"uid 0", record({{"uid", "0"}, {"name", "x"}}), "guest"},
      {"no name", record({{"uid", "5"}}), "guest"},
      {"vip with time",
       record({{"uid", "5"},
               {"name", "x"},
               {"access", {{"type", "vip"}}},
               {"endtime", app::toStd(inAMonth)}}),
       "vip"},
      {"half a second left",
       record({{"uid", "5"},
               {"name", "x"},
               {"access", {{"type", "vip"}}},
               {"endtime", app::toStd(halfASecond)}}),
       "free_purchased"},
      {"refused for another reason", record({{"uid", "5"}, {"name", "x"}}, "fail", "invalid user"),
       "guest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.setUser(c.user);
    EXPECT_EQ(model.userType(), c.type);
  }
  model.setUser(record({{"uid", "5"},
                        {"name", "x"},
                        {"access", {{"type", "vip"}}},
                        {"endtime", app::toStd(halfASecond)}}));
  // The 500 ms left are reported as 0, so the remaining time and the user type agree that the plan
  // is over.
  EXPECT_EQ(model.remainingPlanTime(), app::Milliseconds(0));
  // Takes precedence over the type the record alone would give, which for this record is
  // free_purchased.
  model.setNewUser(true);
  EXPECT_EQ(model.userType(), "new");
  EXPECT_EQ(prefs->getBool("isNewUser"), true);
  model.setNewUser(false);
  // Clearing the flag removes the key and does not store false, so presence alone can be tested.
  EXPECT_FALSE(prefs->containsKey("isNewUser"));
  // Not signed in: the flag changes nothing that shows, so nothing is written.
  model.setUser(std::nullopt);
  model.setNewUser(true);
  EXPECT_FALSE(prefs->containsKey("isNewUser"));
  EXPECT_EQ(model.userType(), "anonymous");
}

TEST_F(UserModelTest, ARefreshThatFindsTheStatusInFlightWaitsForItsAnswer) {
  app::AppUserModel& model = signedIn();
  // Marks the status as just fetched. The refresh below still goes out because it sets no maximum
  // age.
  api->markFetched(app::kUserStatusKey);
  // A refresh without a maximum age is running...
  auto running = coretest::finish(clock.get(), model.refreshStatus());
  EXPECT_TRUE(model.statusInFlight());
  // ...and one with a maximum age waits for it and answers with its record.
  app::StatusRefreshOptions o;
  o.maxAge = app::Milliseconds(1);
  // Read after the first refresh has begun, yet that request is still counted below: the event
  // loop has not turned since, so the backend has not recorded it yet.
  const qint64 seq = lastSeq();
  const app::UserRecord answered = await(model.refreshStatus(o));
  EXPECT_TRUE(running->done);
  EXPECT_EQ(answered.uid, model.user()->uid);
  EXPECT_EQ(requests(seq).size(), 1u) << "only the running request went out";

  // A mark that never clears gives a retryable failure after the wait limit, not silence.
  model.setStatusInFlight(true);
  app::StatusRefreshOptions stuck;
  stuck.maxAge = app::Milliseconds(1);
  // The mark was set by hand with no request behind it, so no answer will ever end this wait; it
  // has to end by the clock.
  auto waiting = coretest::finish(clock.get(), model.refreshStatus(stuck));
  EXPECT_FALSE(waiting->done);
  clock->advance(app::kStatusWaitLimit);
  EXPECT_TRUE(until([&] { return waiting->done; }));
  EXPECT_EQ(app::failureMessage(waiting->error),
            app::service<app::LocaleModel>().translate(QStringLiteral("account_request_busy")));
  // Takes the hand-set mark back, since nothing else here clears it.
  model.setStatusInFlight(false);
}

TEST_F(UserModelTest, AStoreThatCannotBeReadIsRetriedThenGivenUpOrRecovered) {
  const QString token = signIn();
  auto store = std::make_shared<platform::MemorySecureStore>();
  // The factory hands out the same object at every call, so what one model writes is there for the
  // next restart, and failNext reaches the store in use.
  platform::setSecureStoreFactory([store](const platform::KeychainOptions&) { return store; });
  app::ServiceLocator::instance().registerSingleton(
      std::make_shared<app::SecureStoreOptions>(platform::KeychainOptions{"failing"}));
  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();

  // Every read fails: two retries (5 s, 15 s), then the notice gives up.
  store->failNext(platform::MemorySecureStore::Op::Read, -1);
  app::AppUserModel& failing = restart();
  EXPECT_TRUE(failing.userStoreFailing());
  EXPECT_TRUE(app::service<app::AppStatusNotifier>().userStoreFailing());
  // This reaches the first retry, which fails as well. One more is due, so the notice must not
  // give up yet.
  clock->advance(app::Milliseconds(5000));
  EXPECT_FALSE(app::service<app::AppStatusNotifier>().userStoreGaveUp());
  // The second delay counts from the first retry, so giving up comes 20 s after the start. Failing
  // and given up exclude each other: the first is cleared as the second is set.
  clock->advance(app::Milliseconds(15000));
  EXPECT_TRUE(until([] { return app::service<app::AppStatusNotifier>().userStoreGaveUp(); }));
  EXPECT_FALSE(app::service<app::AppStatusNotifier>().userStoreFailing());

  // A stored session that becomes readable before the first retry is adopted then.
  app::service<app::AppStatusNotifier>().reset();
  store->failNext(platform::MemorySecureStore::Op::Read, 0);
  {
    // This model exists to put a session into the new store, which has been empty so far. The
    // refresh is given the token explicitly because there is no user to take it from.
    app::AppUserModel& writer = restart();
    app::StatusRefreshOptions o;
    o.token = token;
    await(writer.refreshStatus(o));
    // The write may finish after the refresh, so it is waited for. Otherwise the next restart
    // could find nothing to recover.
    ASSERT_TRUE(until([&] { return store->calls(platform::MemorySecureStore::Op::Write) > 0; }));
  }
  store->failNext(platform::MemorySecureStore::Op::Read, -1);
  app::AppUserModel& recovering = restart();
  // The first read has failed, so the model starts without a user although a session is stored.
  EXPECT_FALSE(recovering.user());
  store->failNext(platform::MemorySecureStore::Op::Read, 0);
  // The store is readable again before the 5 s are over, so the first retry adopts the session and
  // clears the notice.
  clock->advance(app::Milliseconds(5000));
  ASSERT_TRUE(until([&] { return recovering.isSignedIn(); }));
  EXPECT_FALSE(recovering.userStoreFailing());
  EXPECT_FALSE(app::service<app::AppStatusNotifier>().userStoreFailing());
  EXPECT_FALSE(app::service<app::AppStatusNotifier>().userStoreGaveUp());
}

// A write that fails only after the status it started with was replaced (a test's new world)
// reports to that status, never to the one that came after it.
TEST_F(UserModelTest, AWriteThatFailsLateReportsToTheStatusItStartedWith) {
  app::AppUserModel& model = signedIn();
  class FailingLater : public platform::SecureKeyValueStore {
   public:
    QCoro::Task<std::optional<QString>> read(QString) override { co_return std::nullopt; }
    QCoro::Task<> write(QString, QString) override {
      // Holds the write open until the test sets the gate, so the services can be changed while it
      // is pending.
      co_await gate.wait();
      throw platform::KeychainError(platform::KeychainError::Code::Other, "the folder went");
    }
    QCoro::Task<> remove(QString) override { co_return; }
    QString backend() const override { return "late"; }
    QString account() const override { return "late"; }
    app::AsyncEvent gate;
  };
  auto store = std::make_shared<FailingLater>();
  platform::setSecureStoreFactory([store](const platform::KeychainOptions&) { return store; });
  app::ServiceLocator::instance().registerSingleton(
      std::make_shared<app::SecureStoreOptions>(platform::KeychainOptions{"late"}));
  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();

  // A shared pointer, so that the first status outlives its removal from the locator and can be
  // examined at the end.
  const std::shared_ptr<app::AppStatusNotifier> first = app::heldService<app::AppStatusNotifier>();
  auto writing = coretest::finish(clock.get(), model.storeUser());
  ASSERT_FALSE(writing->done) << "the write waits for the store";
  // The order is the point: forget while the write is pending, then let it fail. A writer that
  // looked the status up at the moment of failure would report to the new one.
  app::ServiceLocator::instance().forget<app::AppStatusNotifier>();
  store->gate.set();
  ASSERT_TRUE(until([&] { return writing->done; }));
  // A failed write is answered with false and does not throw, so the status is where the failure
  // becomes visible.
  EXPECT_EQ(writing->value, false);
  EXPECT_TRUE(first->loginSaveFailed());
  EXPECT_FALSE(app::service<app::AppStatusNotifier>().loginSaveFailed());
}

TEST_F(UserModelTest, InAppMessagesAreSortedAndCountedAgainstTheUsersReadMarks) {
  app::AppUserModel& model = signedIn();
  const std::string uid = app::toStd(*model.user()->uid);
  // Marks are kept by uid, then by message id. Message 3 has a bare number where a map is
  // expected, and the other user's mark on message 1 must not count here.
  Json marks = {{uid, {{"2", {{"read", true}}}, {"3", 1}}}, {"other", {{"1", Json::object()}}}};
  // A coroutine that captures by reference. It is a named local so that the closure is still alive
  // when the task resumes; a temporary would be gone by then.
  const auto storeMarks = [&]() -> QCoro::Task<> {
    QString key = QStringLiteral("readInAppMsgMetaByUid");
    QString text = QString::fromStdString(marks.dump());
    co_await prefs->setString(std::move(key), std::move(text));
  };
  awaitDone(storeMarks());
  const Json mine = model.readMarksForUser();
  EXPECT_EQ(mine, (Json{{"2", {{"read", true}}}, {"3", Json::object()}}))
      << "a mark that is not a map becomes an empty map";
  // Set before the messages arrive. Of the ids 1, 2 and 3 the user has marks for 2 and 3, which
  // leaves one unread; the empty map of 3 still counts as a mark.
  model.setMessageReadMarks(mine);
  int notices = 0;
  QObject::connect(&model, &app::UserModel::changed, [&] { ++notices; });
  model.setInAppMessages(Json::array({{{"id", 1}, {"date", "2026-01-01T10:00:00Z"}},
                                      {{"id", 3}, {"date", nullptr}},
                                      {{"id", 2}, {"date", "2026-01-02T10:00:00Z"}}}));
  QStringList order;
  // The messages are filed under the current language's code, so the lookup needs the language the
  // model used when they were set.
  for (const Json& m :
       model.inAppMessages()[app::toStd(app::service<app::LocaleModel>().language())])
    order << app::textForm(m["id"]);
  EXPECT_EQ(order, (QStringList{"2", "1", "3"})) << "newest first, undated last";
  EXPECT_EQ(model.unreadMessages(), 1);
  // The sorted list and the unread count are announced together, so a listener does not see one
  // without the other.
  EXPECT_EQ(notices, 1);

  // Another user's marks do not count; nobody has none.
  model.setUser(std::nullopt);
  EXPECT_EQ(model.readMarksForUser(), Json::object());
  EXPECT_EQ(model.unreadMessages(), 0) << "a change of user clears the messages and their count";
}

}  // namespace

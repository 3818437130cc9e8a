/*
 * Runs password sign-in, device unbinding and sign-out against the backend, then compares three
 * places: the user model in memory, the record in the secure store and the account as the backend
 * holds it. The fixture puts recording services into the locator before it registers the account
 * centre, so sign-out meets the recorders. Tests that judge traffic take lastSeq() first and look
 * at the requests after that mark. A sign-out is done for its caller before the server has deleted
 * the token, so the tests settle on the backend's account after awaiting it.
 */
#include "account_world.h"

#include "app/account/account_operations.h"
#include "app/account/sign_in_requests.h"
#include "app/account_centre/check_in.h"
#include "app/account_centre/user_model.h"
#include "app/core/connection_state.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/standin_services.h"
#include "app/shell/router.h"

#include <gtest/gtest.h>

namespace accounttest {
namespace {

// Records the calls the sign-out makes of the tunnel.
class RecordingConnection : public app::ConnectionService {
 public:
  using ConnectionService::storeTunnelUp;
  // Lowers the tunnel flag before the coroutine ends, so whoever awaits the disconnect already
  // finds the service down when it resumes.
  QCoro::Task<> disconnect() override {
    ++disconnects;
    storeTunnelUp(false);
    co_return;
  }
  int disconnects = 0;
};

// The owned plans, counting how often sign-out empties them.
class CountingAccess : public app::AccessModel {
 public:
  // Replaces the base reset without calling it: the call is counted and the plans themselves stay
  // as they were.
  void reset() override { ++resets; }
  int resets = 0;
};

class AccountOperationsTest : public AccountWorld {
 protected:
  // The recorders go in before registerAccountCentre and before the model is fetched, so neither
  // can pick up another tunnel or chat service. The changed signal is connected only after
  // ready(), which keeps notifications of the initial load out of the count.
  void SetUp() override {
    AccountWorld::SetUp();
    connection = std::make_shared<RecordingConnection>();
    app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(connection);
    chat = std::make_shared<RecordingChatTokens>();
    app::ServiceLocator::instance().registerSingleton<app::ChatTokenService>(chat);
    app::registerAccountCentre(app::ServiceLocator::instance());
    state = &app::appUserModel();
    awaitDone(state->ready());
    QObject::connect(state, &app::UserModel::changed, [this] { ++notifications; });
  }
  void TearDown() override { AccountWorld::TearDown(); }

  // Signs in as `account`: the record, or the failure's message.
  struct Outcome {
    // After signIn exactly one of record and error is set: a normal return never touches error,
    // and a throw leaves record empty.
    std::optional<app::UserRecord> record;
    std::optional<QString> error;
    // Derived from the other two, so it tells that the operation came to an end, whether well or
    // badly.
    bool called = false;
  };
  // Turns the operation's exception into data, so a test can compare the text a page would show.
  // With a tid the sign-in also names the token to unbind; without one it is a plain sign-in.
  Outcome signIn(const QString& account, const QString& password,
                 std::optional<QString> tid = std::nullopt) {
    Outcome out;
    try {
      out.record = await(app::signInWithPassword(*state, password, std::move(tid), account));
    } catch (...) {
      out.error = app::failureMessage(std::current_exception()).value_or(QStringLiteral("<none>"));
    }
    // The check-in status that the new user's adoption asks for has its answer.
    settle([this] { return !api->isInFlight(app::kCheckInStatusKey); });
    out.called = out.record || out.error;
    return out;
  }
  // Reads the store afresh instead of asking the model, so it shows what was really persisted. An
  // empty optional means that no record is stored.
  std::optional<Json> storedUser() {
    return await(app::secureStoreReadJson(QStringLiteral("user")));
  }

  // Borrowed from the application and not owned by the fixture; valid from SetUp on.
  app::AppUserModel* state = nullptr;
  // Runs up from SetUp and also counts what a sign-in emits, so a test compares it with a value
  // taken just before the step it judges.
  int notifications = 0;
  // Shared with the service locator; the fixture's own pointer is what lets a test read the
  // counter and raise the flag.
  std::shared_ptr<RecordingConnection> connection;
  // The chat's token service as sign-out sees it.
  struct RecordingChatTokens : app::ChatTokenService {
    int cleared = 0;
    void clear() override { ++cleared; }
  };
  std::shared_ptr<RecordingChatTokens> chat;
};

// The three spellings, a user name, an email address and a phone number with spaces, must all
// reach the account named demo. No sign-out lies between the rounds, and still the list holds one
// token after the third: signing in again from the same device adds none.
TEST_F(AccountOperationsTest, SignInLoadsTheStatusWithTheDeviceListAndStoresIt) {
  for (const QString& account : {QStringLiteral("demo"), QStringLiteral("demo@example.com"),
                                 QStringLiteral("138 0013 8000")}) {
    SCOPED_TRACE(account.toStdString());
    const Outcome out = signIn(account, QString::fromLatin1(kDemoPassword));
    ASSERT_TRUE(out.record) << out.error.value_or("").toStdString();
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_EQ(state->currentUser()->name, QStringLiteral("demo"));
    EXPECT_EQ(state->currentUser()->tokens.size(), 1u) << "the device list came with the status";
    EXPECT_EQ(lastParams("/api/v3/user/get")["devices"], true);
    const auto stored = storedUser();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["token"], state->currentUser()->token.toStdString());
    // A mark left standing would make the next operation fail as busy, so a success has to take it
    // down as well.
    EXPECT_FALSE(app::userStatusInFlight());
  }
}

// A wrong password must leave nothing behind: no user in the model, no stored record and no mark
// that would block the next attempt.
TEST_F(AccountOperationsTest, ARefusedSignInReachesOnErrorAndClearsTheMark) {
  const Outcome out = signIn(QStringLiteral("demo"), QStringLiteral("wrong"));
  EXPECT_FALSE(out.record);
  EXPECT_EQ(out.error, trFirst({"user_account_login_credential_invalid",
                                "username_login_credential_invalid", "login_credential_invalid"}));
  EXPECT_FALSE(state->currentUser());
  EXPECT_FALSE(app::userStatusInFlight());
  EXPECT_FALSE(storedUser());
}

// The mark is set by hand, as if another status request were running. Sign-in and deleteToken must
// both refuse with the busy text, send nothing and leave a mark they did not set.
TEST_F(AccountOperationsTest, AnOperationThatFindsTheStatusInFlightFailsAtOnceWithARetryableText) {
  api->setInFlight(QStringLiteral("user_status"), true);
  const qint64 since = lastSeq();
  const Outcome out = signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword));
  EXPECT_TRUE(out.called) << "a page waiting for it must not stay busy";
  EXPECT_EQ(out.error, tr("account_request_busy"));
  EXPECT_EQ(failureOf(app::deleteToken(*state, QStringLiteral("1"))), tr("account_request_busy"));
  EXPECT_EQ(requests(since).size(), 0u) << "nothing was sent";
  EXPECT_TRUE(app::userStatusInFlight()) << "the running request keeps its mark";
}

// Two sign-ins fill the limit of 2, so a third device gets in only if one is unbound. With tid the
// count goes 2 - 1 + 1 = 2, and the token named by tid is the one that is gone.
TEST_F(AccountOperationsTest, AtTheDeviceLimitADeviceIsUnboundAndTheSignInCompletesWithTid) {
  accountsControl("add", Json{{"name", "pair"}, {"password", "secret1"}, {"device_limit", 2}});
  for (const char* device :
       {"d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1", "d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2"}) {
    // The configured device id tells the backend which device is asking, so changing it before
    // each request binds another one. The bare request is used because it does not go through the
    // model, which must still be signed out for the steps below.
    app::service<app::AppConfigService>().deviceId = QString::fromLatin1(device);
    app::SignInRequest r{QStringLiteral("pair"), QStringLiteral("secret1"), std::nullopt,
                         std::nullopt};
    await(app::requestSignIn(*api, r));
  }
  // A third id, equal to neither of the two bound above; with one of those the limit would not
  // stand in the way.
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("0123456789abcdef0123456789abcdef");

  // Asks before signing in which tokens occupy the account; the two entries are the devices bound
  // in the loop.
  const Json tokens =
      await(app::checkDeviceLimit(*state, QStringLiteral("secret1"), QStringLiteral("pair")));
  ASSERT_EQ(tokens.size(), 2u);
  const QString tid = q(tokens[0]["id"]);
  const Outcome out = signIn(QStringLiteral("pair"), QStringLiteral("secret1"), tid);
  ASSERT_TRUE(out.record) << out.error.value_or("").toStdString();
  EXPECT_EQ(lastParams("/api/v3/user/signin")["tid"], tid.toStdString());
  // Read from the backend's account and not from the returned record, so it proves the unbinding
  // on the server.
  const Json listed = account("pair")["tokens"];
  ASSERT_EQ(listed.size(), 2u);
  for (const Json& t : listed) EXPECT_NE(q(t["id"]), tid) << "the chosen device was unbound";
  EXPECT_EQ(out.record->tokens.size(), 2u);
}

// The second device signs in first through the bare request, then this one through the model,
// which gives a deviceCount of 2. One deleteToken must bring the returned record, the model and
// the stored record down to a single token together.
TEST_F(AccountOperationsTest, DeleteTokenAdoptsTheRecordOfASignedInUser) {
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("ffffffffffffffffffffffffffffffff");
  app::SignInRequest other{QStringLiteral("demo"), QString::fromLatin1(kDemoPassword), std::nullopt,
                           std::nullopt};
  await(app::requestSignIn(*api, other));
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  ASSERT_EQ(*state->currentUser()->deviceCount, 2);
  QString otherId;
  // Picks the other device's token by its device id, since the order of the list is not something
  // to rely on.
  for (const Json& t : state->currentUser()->tokens)
    if (t["device"] == "ffffffffffffffffffffffffffffffff") otherId = q(t["id"]);

  const app::UserRecord done = await(app::deleteToken(*state, otherId));
  EXPECT_EQ(done.tokens.size(), 1u);
  EXPECT_EQ(*state->currentUser()->deviceCount, 1);
  EXPECT_EQ((*storedUser())["tokens"].size(), 1u);
  EXPECT_FALSE(app::userStatusInFlight());
}

TEST_F(AccountOperationsTest, ARevokedTokenEndsTheSessionWithoutAnotherDeletion) {
  // A shown root: the session's end is told in the logged-out dialog.
  QObject root;
  app::AppRouter& router = app::service<app::AppRouter>();
  router.start();
  router.completeInit();
  router.setRootContext(&root);
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  accountsControl("revoke", Json{{"token", state->currentUser()->token.toStdString()}});
  // Taken after the revocation, so the expected count of 1 is the deletion requested by the test
  // itself; a sign-out that deleted the token again would make it 2.
  const qint64 since = lastSeq();
  EXPECT_THROW(await(app::deleteToken(*state, QStringLiteral("999"))), app::SessionEnded)
      << "a rejected session is not the page's error to show";
  // The session's end is told in a dialog, and the sign-out is checked only after the test has
  // answered it.
  ASSERT_TRUE(settle([&] {
    app::RouteEntry* top = router.rootNavigator()->top();
    return top && top->isDialog();
  }));
  router.rootNavigator()->pop(true);
  settle([&] { return !state->currentUser(); });
  // One more round after the user is gone gives a wrongly sent second deletion the time to show up
  // in the count.
  settle();
  // The root is a local of this test, so the router has to let go of it before it is destroyed.
  router.setRootContext(nullptr);
  EXPECT_FALSE(state->currentUser()) << "\"invalid token\" signed the user out";
  EXPECT_EQ(countRequests("/api/v3/user/token/delete", since), 1)
      << "keepServerToken: no second deletion";
}

// Gives sign-out something to undo in each place, a saved password, a raised tunnel and a plans
// model, and then checks them one by one. The user name is meant to survive so that it can be
// offered again.
TEST_F(AccountOperationsTest, SignOutCleansUpLocallyAndRemovesTheServersToken) {
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  awaitDone(app::saveCredentials(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)));
  connection->storeTunnelUp(true);
  // The factory has to be set before accessModel() is called: the static_cast below is valid only
  // because the provider then builds a CountingAccess.
  app::StateProvider<app::AccessModel>::setFactory(
      [] { return std::make_unique<CountingAccess>(); });
  auto& plans = static_cast<CountingAccess&>(app::accessModel());
  const int before = notifications;
  awaitDone(state->signOut());
  // Waits for the backend, because signOut() returns before the server has handled the deletion.
  EXPECT_TRUE(settle([&] { return account("demo")["tokens"].empty(); }));
  EXPECT_FALSE(state->currentUser());
  EXPECT_FALSE(storedUser());
  EXPECT_FALSE(await(app::secureStoreRead(QStringLiteral("password"))))
      << "the password goes at sign-out";
  EXPECT_EQ(await(app::secureStoreRead(QStringLiteral("username"))), QStringLiteral("demo"));
  EXPECT_EQ(chat->cleared, 1) << "the chat token is forgotten";
  EXPECT_EQ(connection->disconnects, 1);
  EXPECT_EQ(plans.resets, 1);
  EXPECT_GT(notifications, before);
  EXPECT_TRUE(account("demo")["tokens"].empty()) << "the token was deleted on the server";
}

// Guards against a late answer: the deletion belongs to the old session, and its answer arrives
// when another user is already in the model.
TEST_F(AccountOperationsTest, TheServersAnswerToASignOutsDeletionLeavesTheNextSessionAlone) {
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  awaitDone(state->signOut());
  // The deletion runs on in the background; a new session starts before its answer.
  app::UserRecord next;
  // Values the demo account's answer would not carry, so a token other than next-session or a
  // count other than 5 shows that the old answer was adopted.
  next.data = Json{{"status", "ok"}};
  next.uid = QStringLiteral("77");
  next.name = QStringLiteral("next");
  next.token = QStringLiteral("next-session");
  next.deviceCount = 5;
  state->setUser(next);
  ASSERT_TRUE(state->isSignedIn());
  // Two waits are needed: first the server has deleted the token, then the client has dealt with
  // the answer. Checking after the first alone could pass before the overwrite happens.
  EXPECT_TRUE(settle([&] { return account("demo")["tokens"].empty(); }));
  settle([] { return !app::userStatusInFlight(); });
  ASSERT_TRUE(state->currentUser());
  EXPECT_EQ(state->currentUser()->token, QStringLiteral("next-session"))
      << "the old answer replaced the new record";
  EXPECT_EQ(state->currentUser()->deviceCount, 5);
  EXPECT_FALSE(app::userStatusInFlight());
}

TEST_F(AccountOperationsTest, SignOutWithoutAResolvedHostStillCleansUp) {
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  // Switched off only after the sign-in, which itself needs a host to talk to.
  app::service<app::HostState>().domainsResolved = false;
  const qint64 since = lastSeq();
  awaitDone(state->signOut());
  settle();
  EXPECT_FALSE(state->currentUser());
  EXPECT_FALSE(storedUser());
  EXPECT_EQ(requests(since).size(), 0u) << "no host to ask: the server's token stays";
}

TEST_F(AccountOperationsTest, SignOutKeepingTheServerTokenSendsNoDeletion) {
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  const qint64 since = lastSeq();
  awaitDone(state->signOut(app::SignOutOptions{true}));
  // A request that must not happen needs time in which it could; without this the count of 0 would
  // prove little.
  settle();
  EXPECT_EQ(countRequests("/api/v3/user/token/delete", since), 0);
  EXPECT_EQ(account("demo")["tokens"].size(), 1u);
}

// For an administrator the stored record is reduced and not removed. The roles "admin,vip" come
// back as a list of two, the token is empty, the token list is empty, the name is null and the
// data entry is missing. An ordinary user's record goes entirely.
TEST_F(AccountOperationsTest, AnAdministratorKeepsOnlyTheRoles) {
  accountsControl("change", Json{{"account", "demo"}, {"roles", "admin,vip"}});
  ASSERT_TRUE(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)).record);
  ASSERT_TRUE(state->hasRole(QStringLiteral("admin")));
  awaitDone(state->signOut());
  EXPECT_TRUE(settle([&] { return account("demo")["tokens"].empty(); }));
  const auto stored = storedUser();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("data"));
  EXPECT_EQ((*stored)["roles"], (Json{"admin", "vip"}));
  EXPECT_EQ((*stored)["token"], "");
  EXPECT_TRUE((*stored)["tokens"].empty());
  EXPECT_TRUE((*stored)["name"].is_null());
  EXPECT_TRUE(account("demo")["tokens"].empty());
}

}  // namespace
}  // namespace accounttest

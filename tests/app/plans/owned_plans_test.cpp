// The owned plans against the development backend: the enabled and disabled lists, the link to
// the current order, the new-user and never-purchased flags, the order of the lists, failed and
// overlapping loads, and the order calls of the payment pages.

#include "../account_centre/user_world.h"

#include "app/backend/host_state.h"
#include "app/core/app_config.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// Loads the orders of accounts on the development backend into the owned-plans model and checks
// the lists together with the user state that a load also changes. A test creates its accounts
// through the control calls, signs in, and passes the token to the load explicitly. The two models
// are linked: a load sets the user's current plan and purchase flags, and a sign-out empties the
// lists. Overlapping loads are started without waiting for them and are told apart by their token.
class OwnedPlansTest : public UserWorld {
 protected:
  app::OwnedPlansModel& plans() { return app::ownedPlans(); }
  // Keeps the list's order, so a comparison checks the sequence as well as the content.
  static QStringList pids(const QList<app::Access>& list) {
    QStringList out;
    for (const app::Access& a : list) out << app::textForm(a.pid);
    return out;
  }
  // An account that started at a fixed time, with its orders.
  void addAccount(const char* name, Json orders) {
    // The start time is fixed because the new-user cases set pay times against it, one of them a
    // single second later. The plan end of 2592000 seconds is 30 days. The account is only created
    // here; signing in is left to the test.
    accountsControl("add", Json{{"name", name},
                                {"password", "secret-123"},
                                {"created", "2026-06-01 10:00:00"},
                                {"plan_end", 2592000},
                                {"orders", std::move(orders)}});
  }
};

TEST_F(OwnedPlansTest, PlansLoadIntoTheListsLinkedToTheCurrentOrder) {
  app::AppUserModel& model = signedIn();
  int userNotices = 0;
  // Connected after the sign-in and before the load, so the count holds just the notices that the
  // load causes.
  QObject::connect(&model, &app::UserModel::changed, [&] { ++userNotices; });
  awaitDone(plans().loadAccesses(model.user()->token));
  EXPECT_FALSE(plans().loading());
  EXPECT_EQ(pids(plans().enabled()), QStringList{"vip-30"});
  EXPECT_EQ(pids(plans().disabled()), QStringList{"regular-30"});
  ASSERT_TRUE(model.user()->currentAccess);
  // The link is made by order id: the current plan is the loaded order whose id equals the one in
  // the user record.
  EXPECT_EQ(model.user()->currentAccess->oidText(), *model.user()->oid);
  EXPECT_EQ(model.user()->currentAccess->link, 3);
  EXPECT_EQ(userNotices, 1) << "the user state hears of the newly linked plan";
  EXPECT_EQ(plans().enabled().first().rmb, 2990) << "the paid amount comes from the amounts map";
  EXPECT_FALSE(model.neverPurchased());
  EXPECT_FALSE(model.newUser());
  EXPECT_EQ(plans().enabledPlans().size(), 1);

  // A refresh of the same order keeps the link.
  await(model.refreshStatus());
  ASSERT_TRUE(model.user()->currentAccess);
  EXPECT_EQ(model.user()->currentAccess->link, 3);

  // Sign-out empties the lists.
  awaitDone(model.signOut());
  EXPECT_TRUE(plans().enabled().isEmpty());
  EXPECT_TRUE(plans().disabled().isEmpty());
}

TEST_F(OwnedPlansTest, TheFirstFreeOrderMakesANewUserWhoNeverPurchased) {
  struct Case {
    const char* name;
    Json orders;
    bool newUser, neverPurchased;
  };
  // One free order a second after the account's start makes a new user. A second order ends that
  // even if it was free and is over, but with nothing paid the user still never purchased. A paid
  // amount of 1990 clears both flags.
  const std::vector<Case> cases = {
      {"new-1",
       Json::array({{{"pid", "vip-30"},
                     {"state", "enable"},
                     {"paytime", "2026-06-01 10:00:01"},
                     {"rmb", 0},
                     {"current", true}}}),
       true, true},
      {"new-2",
       Json::array({{{"pid", "vip-30"},
                     {"state", "enable"},
                     {"paytime", "2026-06-01 10:00:01"},
                     {"rmb", 0},
                     {"current", true}},
                    {{"pid", "regular-30"},
                     {"state", "disable"},
                     {"paytime", "2026-06-01 09:00:00"},
                     {"rmb", 0}}}),
       false, true},
      {"new-3",
       Json::array({{{"pid", "vip-30"},
                     {"state", "enable"},
                     {"paytime", "2026-06-01 10:00:05"},
                     {"rmb", 1990},
                     {"current", true}}}),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addAccount(c.name, c.orders);
    app::AppUserModel& model = signedIn(c.name, "secret-123");
    // Both flags start at the opposite of the expected value, so the case passes only if the load
    // writes them; a matching default would hide a missing write.
    model.setNewUser(!c.newUser);
    model.setNeverPurchased(!c.neverPurchased);
    awaitDone(plans().loadAccesses(model.user()->token));
    EXPECT_EQ(model.newUser(), c.newUser);
    EXPECT_EQ(model.neverPurchased(), c.neverPurchased);
    // Ends the session so that the next account does not start with this one's user record and
    // lists.
    awaitDone(model.signOut());
  }

  // Orders only waiting for payment or timed out: both lists empty, the flags untouched.
  addAccount("waiting",
             Json::array({{{"pid", "vip-30"}, {"state", "paying"}, {"paytime", nullptr}},
                          {{"pid", "vip-30"}, {"state", "timeout"}, {"paytime", nullptr}}}));
  app::AppUserModel& model = signedIn("waiting", "secret-123");
  // New yet already purchased is a pair that none of the cases above produces, so a load that
  // recalculated the flags from empty lists would be noticed.
  model.setNewUser(true);
  model.setNeverPurchased(false);
  awaitDone(plans().loadAccesses(model.user()->token));
  EXPECT_TRUE(plans().enabled().isEmpty());
  EXPECT_TRUE(plans().disabled().isEmpty());
  EXPECT_TRUE(model.newUser());
  EXPECT_FALSE(model.neverPurchased());
}

TEST_F(OwnedPlansTest, PayTimesOrderTheListsStrictly) {
  // A null time leaves the pay time unset, as for an order that was never paid.
  auto at = [](const char* time) {
    app::Access a;
    if (time) a.paytime = QDateTime::fromString(QString::fromLatin1(time), Qt::ISODate);
    return a;
  };
  const app::Access ten = at("2026-01-01T10:00:00Z"), none = at(nullptr),
                    twelve = at("2026-01-01T12:00:00Z");
  // True means that the first argument goes earlier in the list: the later payment wins, and an
  // order with a pay time goes before one without.
  EXPECT_TRUE(app::compareByPaytime(twelve, ten));
  EXPECT_FALSE(app::compareByPaytime(ten, twelve));
  EXPECT_TRUE(app::compareByPaytime(ten, none));
  EXPECT_FALSE(app::compareByPaytime(none, ten));
  EXPECT_FALSE(app::compareByPaytime(none, none))
      << "irreflexive: two without a pay time are equal";
  // Equal times must give false in the same way. A sort needs a strict order, and a comparison
  // that puts an element before itself has undefined results.
  EXPECT_FALSE(app::compareByPaytime(ten, ten));

  // The ids follow the order in which the server holds the orders, and the newest payment is
  // deliberately not first, so the expected sequence cannot come from the server's order alone.
  addAccount(
      "many",
      Json::array(
          {{{"pid", "vip-30"},
            {"oid", "a"},
            {"state", "enable"},
            {"paytime", "2026-06-02 10:00:00"}},
           {{"pid", "vip-30"}, {"oid", "b"}, {"state", "enable"}, {"paytime", nullptr}},
           {{"pid", "vip-365"},
            {"oid", "c"},
            {"state", "enable"},
            {"paytime", "2026-06-02 12:00:00"}},
           {{"pid", "regular-30"}, {"oid", "d"}, {"state", "enable"}, {"paytime", nullptr}}}));
  app::AppUserModel& model = signedIn("many", "secret-123");
  awaitDone(plans().loadAccesses(model.user()->token));
  QStringList oids;
  for (const app::Access& a : plans().enabled()) oids << a.oidText();
  // Since "b" and "d" compare as equal, their order survives only if the sort is stable.
  EXPECT_EQ(oids, (QStringList{"c", "a", "b", "d"}))
      << "12:00, 10:00, then those without, in the server's order";
}

TEST_F(OwnedPlansTest, ARejectedLoadKeepsTheListsAndSignsOut) {
  app::AppUserModel& model = signedIn();
  // A copy, because the same token is used again once the backend has stopped accepting it.
  const QString token = model.user()->token;
  awaitDone(plans().loadAccesses(token));
  // Without a filled list, the later check that the failed load kept it would prove nothing.
  ASSERT_EQ(plans().enabled().size(), 1);
  // Revokes the token on the backend only; the client still holds it and learns of the rejection
  // from the next load.
  accountsControl("revoke", Json{{"tid", model.user()->tokenId().toLongLong()}});
  awaitDone(plans().loadAccesses(token));
  EXPECT_EQ(pids(plans().enabled()), QStringList{"vip-30"}) << "the failed load changed nothing";
  EXPECT_EQ(pids(plans().disabled()), QStringList{"regular-30"});
  EXPECT_TRUE(model.sessionRejected());
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  // Closing the logged-out dialog lets the sign-out finish. Until then the user is marked as
  // rejected and the old plans stay in place; afterwards the session and the lists are gone.
  app::service<app::AppRouter>().rootNavigator()->pop(true);
  ASSERT_TRUE(until([&] { return !model.sessionRejected(); }));
  EXPECT_FALSE(model.isSignedIn());
  EXPECT_TRUE(plans().enabled().isEmpty());
}

TEST_F(OwnedPlansTest, ALoadWithANewTokenIsNotDropped) {
  addAccount("other", Json::array({{{"pid", "vip-365"},
                                    {"state", "enable"},
                                    {"paytime", "2026-06-01 11:00:00"},
                                    {"current", true}}}));
  // Both tokens are obtained first, so that the sign-ins fall outside the requests counted below.
  const QString demoToken = signIn();
  const QString otherToken = signIn("other", "secret-123");
  users();
  const qint64 seq = lastSeq();
  // finish() starts the load and hands back a handle with a done flag instead of waiting, which is
  // what lets the three calls overlap.
  auto first = coretest::finish(clock.get(), plans().loadAccesses(demoToken));
  auto same = coretest::finish(clock.get(), plans().loadAccesses(demoToken));
  // The repeated call returns at once, while the first load may still be running, so its
  // completion does not mean that the lists are filled.
  EXPECT_TRUE(same->done) << "the running load serves the same token";
  // Another token must start its own request; sharing the running one would leave the second user
  // with the first user's plans.
  auto second = coretest::finish(clock.get(), plans().loadAccesses(otherToken));
  EXPECT_TRUE(until([&] { return first->done && second->done; }));
  EXPECT_EQ(pids(plans().enabled()), QStringList{"vip-365"}) << "the last token's plans";
  // The demo account has an ended regular-30 order, so an entry here would mean that the older
  // answer was applied after all.
  EXPECT_TRUE(plans().disabled().isEmpty());
  // Three calls but two requests, as the repeated one sent nothing.
  EXPECT_EQ(requests(seq).size(), 2u);
}

TEST_F(OwnedPlansTest, OrderCallsLookUpQuoteAndCancelOnlyTheUsersOrders) {
  // "up-1" is an unpaid upgrade that points back to the current order "cur-1"; the pair lookup and
  // the cancellation below depend on that reference.
  accountsControl("orders", Json{{"account", "demo"},
                                 {"orders", Json::array({{{"pid", "vip-365"},
                                                          {"oid", "up-1"},
                                                          {"state", "paying"},
                                                          {"upgrading_from", "cur-1"}},
                                                         {{"pid", "vip-30"},
                                                          {"oid", "cur-1"},
                                                          {"state", "enable"},
                                                          {"paytime", -3600},
                                                          {"end", 2592000},
                                                          {"current", true}}})}});
  addAccount("stranger", Json::array({{{"pid", "vip-30"},
                                       {"oid", "theirs"},
                                       {"state", "enable"},
                                       {"paytime", "2026-06-01 11:00:00"}}}));
  app::AppUserModel& model = signedIn();
  const QString token = model.user()->token;

  QMap<QString, app::Access> pair = await(plans().fetchOrderPair("cur-1", token, true));
  // Checked before the access because the subscript operator of a QMap inserts an empty entry for
  // a missing key.
  ASSERT_TRUE(pair.contains("order"));
  EXPECT_EQ(pair["order"].oidText(), "cur-1");
  ASSERT_TRUE(pair.contains("upgrade"));
  EXPECT_EQ(pair["upgrade"].oidText(), "up-1");
  // The third argument asks for the pending upgrade too. Left out, the same order comes back alone
  // although the upgrade exists.
  EXPECT_FALSE(await(plans().fetchOrderPair("cur-1", token)).contains("upgrade"));
  EXPECT_TRUE(await(plans().fetchOrderPair("theirs", token, true)).isEmpty())
      << "another user's order is not found";

  std::optional<Json> quote;
  std::optional<QString> refused;
  // The outcome arrives through one of two callbacks, not as a return value. If no quote came, the
  // assertion below prints the refusal's text.
  awaitDone(plans().fetchUpgradeQuote(
      "cur-1", 5, QString("vip-365"), token, [&](const Json& q) { quote = q; },
      [&](std::exception_ptr e) { refused = app::failureMessage(e); }));
  ASSERT_TRUE(quote) << refused.value_or("").toStdString();
  EXPECT_TRUE((*quote)["price"].contains("rmb"));
  awaitDone(plans().fetchUpgradeQuote(
      "theirs", 0, std::nullopt, token, [&](const Json& q) { quote = q; },
      [&](std::exception_ptr e) { refused = app::failureMessage(e); }));
  EXPECT_EQ(refused, "not found") << "the reason as the server sent it";

  // The cancellation takes the id of the order being upgraded, not that of the upgrade itself.
  EXPECT_TRUE(await(plans().cancelUpgrade("cur-1", token)));
  EXPECT_FALSE(await(plans().fetchOrderPair("cur-1", token, true)).contains("upgrade"));
  // A refused cancellation is reported as false and does not throw.
  EXPECT_FALSE(await(plans().cancelUpgrade("theirs", token)));
  // The refusals above go back to the caller alone: the model opens no dialog for them and leaves
  // the message to the page.
  EXPECT_EQ(dialogCount(), 0);
}

}  // namespace

namespace {

using usertest::UserWorld;

// In API mode "1" every call of the user state and the owned plans takes its legacy path.
class LegacyPathsTest : public UserWorld {};

TEST_F(LegacyPathsTest, TheUserStateAndTheOwnedPlansUseTheLegacyTwins) {
  app::AppUserModel& model = signedIn();
  // The API mode is derived from the version, so setting the version alone is not enough: the
  // recalculation has to follow before the first call. The sign-in came earlier and is left out of
  // the count below.
  app::service<app::RemoteConfig>().apiVersion = QStringLiteral("1");
  app::service<app::HostState>().recomputeApiMode();
  const qint64 seq = lastSeq();
  const QString token = model.user()->token;
  await(model.refreshStatus());
  awaitDone(app::ownedPlans().loadAccesses(token));
  const QString oid = *model.user()->oid;
  EXPECT_TRUE(await(app::ownedPlans().fetchOrderPair(oid, token)).contains("order"));
  EXPECT_FALSE(await(app::ownedPlans().cancelUpgrade(oid, token)))
      << "no pending upgrade to cancel";
  QStringList targets;
  for (const Json& r : requests(seq)) {
    std::string target = r.value("path", std::string());
    // Calls that share one path differ only by their command, so it is appended to the name. Its
    // type is checked first, because reading a non-string value as a string would throw.
    if (r.contains("cmd") && r["cmd"].is_string() && !r["cmd"].get<std::string>().empty())
      target += "?cmd=" + r["cmd"].get<std::string>();
    targets << QString::fromStdString(target);
  }
  // The whole sequence is compared, so an additional call, a missing one or one that still takes
  // the current path fails the test.
  EXPECT_EQ(targets,
            (QStringList{"/light/dispatch/v2?cmd=status", "/light/dispatch/v2?cmd=accesses",
                         "/api/app/access", "/api/app/upgrade/cancel"}));
  // The legacy answer has to fill the same list as the current one: a right path with an unread
  // reply would leave it empty.
  EXPECT_EQ(app::ownedPlans().enabled().size(), 1);
  EXPECT_TRUE(model.isSignedIn());
}

}  // namespace

// The user's lists (agent status, store credits, coupons, points history, withdrawal options)
// against the development backend: what each load stores, its freshness key and maximum age,
// a second load while one is in flight, a failure that keeps the list, a change of user that
// empties them (and drops an answer for the user before); and the readers of the records with
// bad input.

#include "user_world.h"

#include "app/account_centre/user_lists.h"
#include "app/core/locale_model.h"
#include "app/core/models/coupon.h"

#include "devstack/backend/store_state.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// Runs the user model's list loads against the test backend and feeds the record readers hand-made
// maps without one. The fixture's tests share a path: sign in, shape the backend's answer with
// setLists or answerWith, await a load, then compare its ListLoad result with what the model now
// holds. Both helpers act on the backend and not on the model, so a change shows after the next
// load. Request counts start from a sequence number taken beforehand, which tells a load that
// asked the backend from one that was skipped.
class UserListsTest : public UserWorld {
 protected:
  // Sets the demo account's lists through the backend's lists control.
  void setLists(Json spec, bool replace = false) {
    // Both are references, so the edit lands in the running backend's own state. A copy here would
    // be changed and thrown away, and the next load would still see the old lists.
    devstack::BackendState& state = stack->state();
    devstack::Account& account = state.accounts.accountNamed(Json{{"account", usertest::kDemo}});
    devstack::setAccountLists(state, account, spec, replace);
  }
  // Counts exact path matches among the requests after since, a number taken from lastSeq() before
  // the step under test. A request without a path reads as an empty string and so matches none of
  // the paths asked for.
  int requestsTo(const char* path, qint64 since) {
    int n = 0;
    for (const Json& r : requests(since))
      if (r.value("path", std::string()) == path) ++n;
    return n;
  }
  // The next answers of the chosen host are this data map (HTTP 200).
  void answerWith(Json data, int times = -1) {
    // A fault with status 200 makes the fault hook deliver a successful HTTP answer, so the model
    // parses the given data like a real one. Tests that pass times as 1 get the backend's own
    // answers again afterwards; tests that keep the default call clearFaults() when done.
    devstack::HostFault fault;
    fault.kind = QStringLiteral("status");
    fault.status = 200;
    fault.body = Json{{"data", std::move(data)}};
    fault.times = times;
    host(hub(0))->setFault(fault);
  }
  // Keeps the list's order, so comparing the result checks the sorting as well as the content.
  static QStringList codes(const QList<app::Coupon>& coupons) {
    QStringList out;
    for (const app::Coupon& c : coupons) out << c.code;
    return out;
  }
};

TEST_F(UserListsTest, EachLoadStoresTheUsersList) {
  app::AppUserModel& model = signedIn();

  // The demo account is no reseller: "not active agent" is an answer, not a failure.
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  // The load succeeded, yet there is no status: an empty optional is how the model says that the
  // user is no agent.
  EXPECT_FALSE(model.agentStatus());
  setLists(Json{{"agent", {{"status", "in_review"}}}});
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  ASSERT_TRUE(model.agentStatus());
  EXPECT_EQ(model.agentStatus()->status, "in_review");
  // The spec named only a status, so the uid has to be filled in on the way and must match the
  // signed-in user.
  EXPECT_EQ(model.agentStatus()->uid, *model.user()->uid);
  // A record without an e-mail takes the user's.
  answerWith(Json{{"status", "ok"}, {"agent", {{"id", 3}, {"status", "active"}, {"email", ""}}}},
             1);
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  ASSERT_TRUE(model.agentStatus());
  // The answer did carry an e-mail, but an empty one: an empty text counts as missing. The numeric
  // id 3 is kept by its text, "3".
  EXPECT_EQ(model.agentStatus()->email, "demo@example.com");
  EXPECT_EQ(model.agentStatus()->id, "3");

  EXPECT_EQ(await(model.loadUserCoupons()), app::ListLoad::loaded);
  // One answer fills two lists. A coupon's place in the unused or the used list is checked
  // together with its order there.
  EXPECT_EQ(codes(model.unusedCoupons()), (QStringList{"WELCOME15", "EXTRA3"}));
  EXPECT_EQ(codes(model.usedCoupons()), (QStringList{"SAVE10", "LIMITED"}));
  const app::Coupon& welcome = model.unusedCoupons().first();
  EXPECT_EQ(welcome.discountType, "percentage");
  EXPECT_EQ(welcome.discountAmount, 1550) << "15.5 % in hundredths";
  EXPECT_EQ(app::localizedValue(welcome.description, QStringLiteral("en")), "15.5 % off");
  EXPECT_TRUE(welcome.endTime);
  const app::Coupon& save = model.usedCoupons().first();
  // The discount and the minimum order share the scale of hundredths: 950 stands for 9.5 and 3000
  // for 30.
  EXPECT_EQ(save.discountAmount, 950);
  EXPECT_EQ(save.minimumOrderAmount, 3000);
  EXPECT_TRUE(save.appliesToDiscountedPrice());
  EXPECT_TRUE(save.usedTime);
  // This is EXTRA3, second in the unused list: 3 days of 1440 minutes make 4320.
  EXPECT_EQ(model.unusedCoupons()[1].extraMinutes(), 4320);

  EXPECT_EQ(await(model.loadPointsHistory()), app::ListLoad::loaded);
  const Json& history = model.pointsHistory();
  // An assertion that stops the test, because entries up to index 7 are read below and reading
  // past the end of a const JSON array is undefined.
  ASSERT_EQ(history.size(), 8u);
  QStringList types, activities;
  for (const Json& e : history) {
    types << app::toQString(e["type"]);
    activities << app::toQString(e["activity"]);
  }
  EXPECT_EQ(types, (QStringList{"reward_lucky_spin", "redeem_lucky_spin", "adjustment",
                                "redeem_usdt", "redeem_sc", "redeem", "referee_buy", "referral"}))
      << "newest first";
  // The activity is a label key and does not identify the type: redeem_sc and redeem both end up
  // as history_redeem.
  EXPECT_EQ(activities, (QStringList{"history_lucky_spin_reward", "history_lucky_spin_redeem",
                                     "point_adjustment_desc", "history_withdraw", "history_redeem",
                                     "history_redeem", "referee_buy_desc", "history_user_signup"}));
  // Index 7 is the oldest entry, the referral. Its readable text comes from the desc, whose
  // entries also appear on the history entry itself.
  EXPECT_EQ(history[7]["activityItem"], "A friend signed up");
  EXPECT_TRUE(history[7]["name"].is_object()) << "the desc object's entries are copied";
  EXPECT_EQ(history[2]["activityItem"], "Goodwill for a slow evening");
  EXPECT_TRUE(history[0]["date"].is_string());

  EXPECT_EQ(await(model.loadWithdrawalOptions()), app::ListLoad::loaded);
  ASSERT_EQ(model.withdrawalOptions().size(), 4);
  const app::WithdrawalOption& first = model.withdrawalOptions().first();
  EXPECT_EQ(first.id, "w50");
  // Points are not scaled while amounts are, so the two fields must not be compared or added: 50
  // points stay 50, but 5 USDT become 500.
  EXPECT_EQ(first.points, 50) << "whole points";
  EXPECT_EQ(first.amount, 500) << "5 USDT in hundredths";
  EXPECT_EQ(first.currency, "usdt");

  EXPECT_EQ(await(model.loadStoreCredits()), app::ListLoad::loaded);
  ASSERT_EQ(model.storeCredits().size(), 2);
  EXPECT_EQ(model.storeCredits()[0].number, "SCDEMOGIFT01");
  // The backend's order puts a used card first; the list puts the usable ones first.
  setLists(
      Json{{"credits",
            Json::array({Json{{"number", "SCUSEDFIRST"}, {"pid", "points-7"}, {"state", "used"}},
                         Json{{"number", "SCUSABLE"}, {"pid", "points-7"}}})}},
      true);
  EXPECT_EQ(await(model.loadStoreCredits()), app::ListLoad::loaded);
  ASSERT_EQ(model.storeCredits().size(), 2);
  EXPECT_EQ(model.storeCredits()[0].number, "SCUSABLE");
  // The spec gave this card no state, and it reads back as enable. That is what moves it ahead of
  // the used card, which was listed first.
  EXPECT_EQ(model.storeCredits()[0].state, "enable");
  EXPECT_EQ(model.storeCredits()[1].state, "used");
}

TEST_F(UserListsTest, KeysMaximumAgesAndTheLoadInFlight) {
  app::AppUserModel& model = signedIn();
  struct Case {
    const char* name;
    QString key;
    const char* path;
    // Gives the five loads one signature so that the loop can treat them alike. The coupon and
    // history entries ignore the argument because they call their loads without a maximum age.
    std::function<QCoro::Task<app::ListLoad>(std::optional<app::Milliseconds>)> load;
    // The two flags are independent. Coupons leave a fetch time behind yet ask again regardless,
    // the history leaves none, and the other three both leave one and heed it.
    bool takesMaxAge, keepsFetchTime;
  };
  // The lambdas are no coroutines; they just return the model's task. They hold the model by
  // reference, which is valid here because the table and the model are used within this test
  // alone.
  const std::vector<Case> cases = {
      {"agent", app::kAgentStatusKey, "/api/v3/user/agent/status",
       [&](auto age) { return model.loadAgentStatus(age); }, true, true},
      {"credits", app::kStoreCreditsKey, "/api/v3/store_credit/get",
       [&](auto age) { return model.loadStoreCredits(age); }, true, true},
      {"coupons", app::kUserCouponsKey, "/api/v3/user/coupon/get",
       [&](auto) { return model.loadUserCoupons(); }, false, true},
      {"history", app::kPointsHistoryKey, "/api/v3/user/points_history",
       [&](auto) { return model.loadPointsHistory(); }, false, false},
      {"withdrawal options", app::kWithdrawalOptionsKey, "/api/v3/user/usdt/withdrawal-options",
       [&](auto age) { return model.loadWithdrawalOptions(age); }, true, true},
  };
  const app::Milliseconds minute(60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qint64 seq = lastSeq();
    // A second load while the first is in flight sends nothing and stores nothing.
    QCoro::Task<app::ListLoad> first = c.load(minute);
    // The call itself runs the task up to its first suspension, so the mark is set before anything
    // is awaited. That closes the gap in which a second load could start.
    EXPECT_TRUE(api->isInFlight(c.key));
    // The second load is awaited before the first on purpose. Awaiting the first one earlier would
    // clear the in-flight mark, and a skip could then be explained by the maximum age instead.
    EXPECT_EQ(await(c.load(minute)), app::ListLoad::skipped);
    EXPECT_EQ(await(std::move(first)), app::ListLoad::loaded);
    EXPECT_FALSE(api->isInFlight(c.key));
    EXPECT_EQ(requestsTo(c.path, seq), 1);
    // The fetch time is checked after the first load has ended, since it is the stored answer that
    // leaves the mark.
    EXPECT_EQ(api->fetchTime(c.key).has_value(), c.keepsFetchTime);

    // Within the maximum age a load that takes one asks nothing; the others ask again.
    seq = lastSeq();
    // The mark is 30 s old here against a limit of 60 s.
    clock->advance(app::Milliseconds(30000));
    EXPECT_EQ(await(c.load(minute)),
              c.takesMaxAge ? app::ListLoad::skipped : app::ListLoad::loaded);
    EXPECT_EQ(requestsTo(c.path, seq), c.takesMaxAge ? 0 : 1);
    if (c.takesMaxAge) {
      // 30 s and 31 s make 61 s since the stored answer, just over the limit. This also shows that
      // the skipped load did not renew the mark: had it done so, the age would be 31 s and this
      // load would be skipped too.
      clock->advance(app::Milliseconds(31000));
      EXPECT_EQ(await(c.load(minute)), app::ListLoad::loaded) << "older than the maximum age";
      // The load before this one has just renewed the mark, so it is the missing limit, and not
      // age, that lets this one through.
      EXPECT_EQ(await(c.load(std::nullopt)), app::ListLoad::loaded) << "no maximum age";
    }
  }
}

TEST_F(UserListsTest, AFailureKeepsTheListAndNotifies) {
  app::AppUserModel& model = signedIn();
  ASSERT_EQ(await(model.loadUserCoupons()), app::ListLoad::loaded);
  ASSERT_EQ(await(model.loadWithdrawalOptions()), app::ListLoad::loaded);
  // Both lists are filled first. With empty ones, a failure that wiped them would look the same as
  // one that kept them.
  const QStringList before = codes(model.unusedCoupons());
  ASSERT_FALSE(before.isEmpty());

  struct Case {
    const char* name;
    Json data;
  };
  // Both answers arrive as HTTP 200, so the failure has to be found in the body: a status of
  // "fail" in one, data of the wrong shape in the other.
  const std::vector<Case> cases = {
      {"refused", Json{{"status", "fail"}, {"reason", "server busy"}}},
      {"not a map", Json::array({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.data);
    // Made after the fault is set and anew for each case, so the count holds just the notices of
    // the load that follows.
    QSignalSpy changed(&model, &app::UserModel::changed);
    EXPECT_EQ(await(model.loadUserCoupons()), app::ListLoad::failed);
    EXPECT_EQ(codes(model.unusedCoupons()), before);
    EXPECT_GE(changed.count(), 1) << "the listeners hear of the failure";
    EXPECT_FALSE(api->isInFlight(app::kUserCouponsKey)) << "the next load may try again";
    EXPECT_TRUE(model.isSignedIn());
    host(hub(0))->clearFaults();
  }
  // A transport failure too.
  devstack::HostFault fault;
  fault.kind = QStringLiteral("status");
  fault.status = 500;
  host(hub(0))->setFault(fault);
  EXPECT_EQ(await(model.loadWithdrawalOptions(), app::Milliseconds(500)), app::ListLoad::failed);
  // These are the four options stored at the start of the test; a 500 leaves them as they were.
  EXPECT_EQ(model.withdrawalOptions().size(), 4);
  host(hub(0))->clearFaults();

  // A rejected session goes the user state's road: one logged-out dialog.
  answerWith(Json{{"status", "fail"}, {"reason", "invalid token"}});
  // A refusal is judged by its reason. "not active agent" under the same "fail" status counts as
  // loaded, while "invalid token" fails the load and marks the session as rejected.
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::failed);
  EXPECT_TRUE(model.sessionRejected());
  host(hub(0))->clearFaults();
}

TEST_F(UserListsTest, AnswersThatAreNotListsGiveEmptyLists) {
  app::AppUserModel& model = signedIn();
  // The unused list is a text and the used one is mixed. Of the four used elements, the text, the
  // number and the null are dropped and the map stays, so one bad element does not cost the good
  // ones.
  answerWith(Json{{"status", "ok"},
                  {"unused_coupons", "WELCOME15"},
                  {"used_coupons", Json::array({"x", 3, Json{{"code", "SAVE10"}}, nullptr})}},
             1);
  EXPECT_EQ(await(model.loadUserCoupons()), app::ListLoad::loaded);
  EXPECT_TRUE(model.unusedCoupons().isEmpty());
  EXPECT_EQ(codes(model.usedCoupons()), (QStringList{"SAVE10"})) << "elements not maps skipped";

  answerWith(Json{{"status", "ok"}, {"credits", Json{{"number", "X"}}}}, 1);
  EXPECT_EQ(await(model.loadStoreCredits()), app::ListLoad::loaded);
  // A lone map is not taken for a list of one.
  EXPECT_TRUE(model.storeCredits().isEmpty());

  // This answer has no status field at all, and its list is null. Neither counts as a refusal, so
  // the stored history becomes empty.
  answerWith(Json{{"points_histories", nullptr}}, 1);
  EXPECT_EQ(await(model.loadPointsHistory()), app::ListLoad::loaded) << "not refused";
  EXPECT_TRUE(model.pointsHistory().empty());

  // The agent field is a text where a record is expected. It gives no status instead of a
  // half-filled record.
  answerWith(Json{{"status", "fail"}, {"reason", "not active agent"}, {"agent", "none"}}, 1);
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  EXPECT_FALSE(model.agentStatus());
}

TEST_F(UserListsTest, AnAgentStatusLoadOlderThanAnActionsAnswerIsDropped) {
  app::AppUserModel& model = signedIn();
  setLists(Json{{"agent", {{"status", "in_review"}}}});
  // The load is under way when an action's answer sets the status.
  QCoro::Task<app::ListLoad> late = model.loadAgentStatus();
  // The direct change has to outdate the load already under way. The backend still says in_review,
  // so storing that late answer would take the user back from active.
  model.setAgentStatus(app::AgentStatus::fromJson(Json{{"status", "active"}}));
  // The result is loaded although the answer was not stored, so a caller must read the model for
  // the status and not rely on the result.
  EXPECT_EQ(await(std::move(late)), app::ListLoad::loaded);
  ASSERT_TRUE(model.agentStatus());
  EXPECT_EQ(model.agentStatus()->status, "active") << "the older answer does not undo it";
  // A load begun after it is stored.
  EXPECT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  // The backend never heard of the "active" set above, so a load begun later rightly replaces it
  // with in_review.
  EXPECT_EQ(model.agentStatus()->status, "in_review");
}

TEST_F(UserListsTest, AChangeOfUserEmptiesTheLists) {
  app::AppUserModel& model = signedIn();
  setLists(Json{{"agent", {{"status", "active"}}}});
  // All the lists are loaded before the change of user, so that finding them empty later proves
  // they were cleared.
  ASSERT_EQ(await(model.loadAgentStatus()), app::ListLoad::loaded);
  ASSERT_EQ(await(model.loadStoreCredits()), app::ListLoad::loaded);
  ASSERT_EQ(await(model.loadUserCoupons()), app::ListLoad::loaded);
  ASSERT_EQ(await(model.loadPointsHistory()), app::ListLoad::loaded);
  ASSERT_EQ(await(model.loadWithdrawalOptions()), app::ListLoad::loaded);
  ASSERT_TRUE(model.agentStatus());

  // A coupon load is under way when another user is adopted: its answer is not the new user's.
  QCoro::Task<app::ListLoad> late = model.loadUserCoupons();
  // A copy with a new uid and name. The rest, the token included, stays the demo user's, so the
  // backend can still answer the loads made for the new uid.
  app::UserRecord other = *model.user();
  other.uid = QStringLiteral("424242");
  other.name = QStringLiteral("someone");
  model.setUser(other);
  EXPECT_FALSE(model.agentStatus());
  EXPECT_TRUE(model.storeCredits().isEmpty());
  EXPECT_TRUE(model.unusedCoupons().isEmpty());
  EXPECT_TRUE(model.usedCoupons().isEmpty());
  EXPECT_TRUE(model.pointsHistory().empty());
  EXPECT_TRUE(model.withdrawalOptions().isEmpty());
  // The history key is left out because that list keeps no fetch time. The coupon key is the
  // telling one: its load is still running, yet its mark is gone, so the new user need not wait
  // for it.
  for (const QString& key : {app::kAgentStatusKey, app::kStoreCreditsKey, app::kUserCouponsKey,
                             app::kWithdrawalOptionsKey}) {
    EXPECT_FALSE(api->fetchTime(key).has_value()) << key.toStdString();
    EXPECT_FALSE(api->isInFlight(key)) << key.toStdString();
  }
  // Unlike an agent answer overtaken by an action, an answer for the former user is reported as
  // skipped.
  EXPECT_EQ(await(std::move(late)), app::ListLoad::skipped);
  EXPECT_TRUE(model.unusedCoupons().isEmpty()) << "the answer for the user before is dropped";
  // The same uid again changes nothing.
  setLists(Json{{"agent", nullptr}});
  const qint64 seq = lastSeq();
  EXPECT_EQ(await(model.loadWithdrawalOptions(app::Milliseconds(60000))), app::ListLoad::loaded)
      << "the marks were forgotten: the new user's list is asked for";
  EXPECT_EQ(requestsTo("/api/v3/user/usdt/withdrawal-options", seq), 1);
}

// --- the readers --------------------------------------------------------------------------

TEST(UserListReaders, CouponAmountsAndTimes) {
  struct Case {
    const char* name;
    Json map;
    qint64 amount, minimum;
    bool endTime;
  };
  // Amounts are scaled by 100, from numbers and texts alike: 30 gives 3000 and "100" gives 10000.
  // "9.95" needs rounding, because its binary product falls just under 995 and cutting it off
  // would give 994. 1e300 does not fit a 64-bit integer and reads as 0, as do texts, maps and
  // null.
  const std::vector<Case> cases = {
      {"whole units", Json{{"discount_amount", 30}, {"minimum_order_amount", "100"}}, 3000, 10000,
       false},
      {"fractions as text", Json{{"discount_amount", "9.95"}, {"end_time", "2030-01-02 03:04:05"}},
       995, 0, true},
      {"not numbers",
       Json{{"discount_amount", "ten"},
            {"minimum_order_amount", Json::object()},
            {"end_time", "soon"}},
       0, 0, false},
      {"null and missing", Json{{"discount_amount", nullptr}}, 0, 0, false},
      {"too large", Json{{"discount_amount", 1e300}}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::Coupon coupon = app::Coupon::fromJson(c.map);
    EXPECT_EQ(coupon.discountAmount, c.amount);
    EXPECT_EQ(coupon.minimumOrderAmount, c.minimum);
    // An unreadable time such as "soon" leaves the optional empty, so it cannot be mistaken for a
    // date in the past.
    EXPECT_EQ(coupon.endTime.has_value(), c.endTime);
    EXPECT_EQ(coupon.code, "");
  }
  // "desc": a JSON text of a map is read as the map; a text that is not one stays text.
  EXPECT_TRUE(app::Coupon::fromJson(Json{{"desc", "{\"en\": \"x\"}"}}).description.is_object());
  // The failed parse does not throw; the text is kept as it came, so a plain description is not
  // lost.
  EXPECT_EQ(app::Coupon::fromJson(Json{{"desc", "{broken"}}).description, "{broken");
  EXPECT_EQ(app::Coupon::fromJson(Json{{"code", 15}}).code, "15") << "values by their text";
}

TEST(UserListReaders, ParseJsonListSkipsWhatIsNotAMap) {
  auto read = [](const Json& v) { return app::parseJsonList(v, app::Coupon::fromJson).size(); };
  EXPECT_EQ(read(Json()), 0);
  // Differs from a coupon's desc, where a JSON text is parsed.
  EXPECT_EQ(read(Json("[{}]")), 0) << "a text is not a list";
  EXPECT_EQ(read(Json::object({{"code", "A"}})), 0);
  // Six elements, two of them maps. An empty map still counts as a record, while an empty array
  // does not.
  EXPECT_EQ(read(Json::array({Json::object(), 1, "a", nullptr, Json::array(), Json::object()})), 2);
}

TEST(UserListReaders, WithdrawalOptionsAndAgentRecords) {
  struct Case {
    const char* name;
    Json map;
    qint64 points, amount;
  };
  // Amounts must be whole here, unlike a coupon's: "5.5" is passed over and rmb "7" gives 700.
  // Points have no such fallback, so 2.5 becomes 0.
  const std::vector<Case> cases = {
      {"numbers", Json{{"points", 100}, {"amount", 10}}, 100, 1000},
      {"texts", Json{{"points", "50"}, {"amount", "5"}}, 50, 500},
      {"amount missing: rmb", Json{{"points", 1}, {"rmb", 30}}, 1, 3000},
      {"amount not whole: rmb", Json{{"amount", "5.5"}, {"rmb", "7"}}, 0, 700},
      {"nothing whole", Json{{"points", 2.5}, {"amount", "x"}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::WithdrawalOption o = app::WithdrawalOption::fromJson(c.map);
    EXPECT_EQ(o.points, c.points);
    EXPECT_EQ(o.amount, c.amount);
  }
  app::WithdrawalOption a = app::WithdrawalOption::fromJson(Json{{"id", "w1"}, {"points", 1}});
  app::WithdrawalOption b = app::WithdrawalOption::fromJson(Json{{"id", "w1"}, {"points", 2}});
  // The points differ, 1 against 2, and the options are still equal. Comparing two options
  // therefore cannot show that one has changed.
  EXPECT_EQ(a, b) << "options are equal by id";

  const app::AgentStatus agent = app::AgentStatus::fromJson(
      Json{{"id", 7}, {"uid", 12}, {"email", "a@b.c"}, {"status", "active"}});
  EXPECT_EQ(agent.id, "7");
  EXPECT_EQ(agent.walletAddress, "");
  // withEmail leaves the const record alone and returns a changed one. Without a value the address
  // stays as it is; with one, the address is replaced and the other fields are carried over.
  EXPECT_EQ(agent.withEmail(std::nullopt).email, "a@b.c");
  EXPECT_EQ(agent.withEmail(QStringLiteral("x@y.z")).email, "x@y.z");
  EXPECT_EQ(agent.withEmail(QStringLiteral("x@y.z")).status, "active");
}

TEST(UserListReaders, HistoryEntries) {
  const QString en = QStringLiteral("en"), zh = QStringLiteral("zh_hans");
  // The desc is a text holding a map. It is parsed, its entries are copied onto the history entry,
  // and activityItem is picked from name by the language given.
  const Json named = app::normalizedHistoryEntry(
      Json{{"type", "redeem_sc"}, {"desc", "{\"name\": {\"en\": \"Gift\"}, \"cardno\": \"C1\"}"}},
      en);
  EXPECT_EQ(named["activityItem"], "Gift");
  EXPECT_EQ(named["name"], (Json{{"en", "Gift"}}));
  EXPECT_EQ(named["cardno"], "C1");
  EXPECT_EQ(named["activity"], "history_redeem");
  EXPECT_EQ(app::normalizedHistoryEntry(Json{{"desc", "{\"name\": {\"en\": \"Gift\"}}"}},
                                        zh)["activityItem"],
            "")
      << "no entry in the language and none in cn";

  const Json broken = app::normalizedHistoryEntry(
      Json{{"type", "adjustment"}, {"activity", "own"}, {"desc", "{not json"}}, en);
  EXPECT_FALSE(broken.contains("activityItem")) << "a desc that only looks like JSON";
  EXPECT_EQ(broken["activity"], "own") << "an activity of its own is kept";
  EXPECT_EQ(broken["desc"], "{not json");

  // With no type, both type and activity get the same placeholder. The date is present but null,
  // which is what later puts such an entry last.
  const Json untyped = app::normalizedHistoryEntry(Json{{"created", "not a time"}}, en);
  EXPECT_EQ(untyped["type"], "not_applicable");
  EXPECT_EQ(untyped["activity"], "not_applicable");
  EXPECT_TRUE(untyped["date"].is_null());
  EXPECT_FALSE(untyped.contains("activityItem"));
  // An unknown type is passed on as its own activity, so a new kind of entry still shows
  // something.
  EXPECT_EQ(app::normalizedHistoryEntry(Json{{"type", "mystery"}}, en)["activity"], "mystery");

  const Json list = app::pointsHistoryFrom(
      Json{{"points_histories",
            Json::array({Json{{"id", 1}, {"created", "2024-01-01 00:00:00"}}, Json{{"id", 2}},
                         "junk", Json{{"id", 3}, {"created", "2024-03-01 00:00:00"}}})}},
      en);
  // Four elements went in and the text was dropped. March comes before January, and the entry
  // without a time closes the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[1]["id"], 1);
  EXPECT_EQ(list[2]["id"], 2) << "undated last";
}

TEST(UserListReaders, StoreCreditsEnableFirst) {
  QList<app::StoreCredit> credits;
  for (const char* s : {"disable", "enable", "used", "enable"}) {
    app::StoreCredit c;
    c.state = QString::fromLatin1(s);
    // The size before the append is the card's index, so the number records where it stood: 0
    // disable, 1 enable, 2 used, 3 enable.
    c.number = QString::number(credits.size());
    credits << c;
  }
  QStringList numbers;
  for (const app::StoreCredit& c : app::sortedStoreCredits(credits)) numbers << c.number;
  // The enabled cards 1 and 3 move to the front and keep their order. 0 and 2 follow in theirs, so
  // disable and used are not ranked against each other.
  EXPECT_EQ(numbers, (QStringList{"1", "3", "0", "2"}));
}

}  // namespace

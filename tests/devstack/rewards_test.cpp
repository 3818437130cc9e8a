// Points, withdrawals, agents and store cards from the wire side: every refusal in its order,
// the debits and what they give (orders, cards, history entries), and that two calls at once
// never spend the same points or redeem the same card twice.

#include "store_fixture.h"

namespace devstacktest {
namespace {

// Scores are set and read in tenths of a point, while the history shows points as signed text: a
// debit of 1000 tenths reads "-100".
class Rewards : public StoreTest {
 protected:
  // Sets the score outright instead of adding to it, so a test can start exactly at a limit.
  void setScore(const char* account, qint64 tenths) {
    accountsControl("change", Json{{"account", account}, {"score", tenths}});
  }
  Json redeem(const std::string& token, const char* pid, const char* method) {
    return call("/api/v3/points/redeem", token, Json{{"pid", pid}, {"redeem_method", method}});
  }
  // Takes the first entry as the newest, so it has to be read before another call adds one.
  Json lastHistory(const std::string& token) {
    return call("/api/v3/user/points_history", token)["points_histories"][0];
  }
  // The body is taken by value because the account is written into it; the case table that passes
  // its bodies here stays unchanged.
  Json agentControl(const char* account, Json body) {
    body["account"] = account;
    return accountsControl("agent", body);
  }
};

TEST_F(Rewards, PointsBuyAPlanOrAGiftCard) {
  const std::string oldCurrent = userOf(demoToken)["oid"];
  const Json plan = redeem(demoToken, "points-7", "plan");
  ASSERT_EQ(plan["status"], "ok") << plan.dump();
  EXPECT_EQ(userOf(demoToken)["score"], 230) << "1230 - 1000 tenths";
  const Json order = orderOf(demoToken, plan["oid"]);
  EXPECT_EQ(order["state"], "enable");
  EXPECT_EQ(order["pid"], "points-7");
  // The field is a string that holds JSON, so it is compared as text and its spacing counts.
  EXPECT_EQ(order["payamount"], "{\"rmb\":0}") << "no money was paid";
  EXPECT_EQ(userOf(demoToken)["oid"], oldCurrent) << "it waits behind the current order";
  const Json entry = lastHistory(demoToken);
  EXPECT_EQ(entry["type"], "redeem");
  EXPECT_EQ(entry["points"], "-100");

  // points-30 costs 1999 tenths, as the debit further down shows, and only 230 are left. Comparing
  // the whole object also rules out an order id or a card in the refusal.
  EXPECT_EQ(redeem(demoToken, "points-30", "store_credit"),
            (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not enough score"}}));
  setScore(kDemo, 2500);
  // The same redemption through the dispatcher path, where the token travels among the parameters.
  const Json gift =
      get("/light/dispatch/v2?cmd=exchange",
          Json{{"pid", "points-30"}, {"token", demoToken}, {"redeem_method", "store_credit"}});
  ASSERT_EQ(gift["status"], "ok") << gift.dump();
  EXPECT_EQ(gift["cardno"], gift["card"]["number"]);
  EXPECT_EQ(gift["card"]["state"], "enable");
  EXPECT_EQ(gift["card"]["pid"], "points-30");
  // 2500 - 1999 = 501. The price is not a whole number of points, so the history entry must keep
  // the fraction and read "-199.9".
  EXPECT_EQ(userOf(demoToken)["score"], 501);
  const Json credits = call("/api/v3/store_credit/get", demoToken)["credits"];
  // The new card is at the end of this list, while the history has its newest entry first.
  EXPECT_EQ(credits.back()["number"], gift["cardno"]);
  const Json giftEntry = lastHistory(demoToken);
  EXPECT_EQ(giftEntry["type"], "redeem_sc");
  EXPECT_EQ(giftEntry["cardno"], gift["cardno"]);
  EXPECT_EQ(giftEntry["points"], "-199.9");

  // With 501 tenths left, points-7 at 1000 is out of reach too, yet an unknown method answers
  // "invalid input": the method is checked before the score.
  const struct {
    const char* pid;
    const char* method;
    const char* reason;
  } refusals[] = {{"vip-30", "plan", "not found pid"},  // a plan bought with money
                  {"no-such-plan", "plan", "not found pid"},
                  {"points-7", "gift", "invalid input"}};
  for (const auto& r : refusals) EXPECT_EQ(redeem(demoToken, r.pid, r.method)["reason"], r.reason);
  EXPECT_EQ(userOf(demoToken)["score"], 501) << "a refusal spends nothing";
}

TEST_F(Rewards, TwoRedeemsAtOnceWithPointsForOne) {
  // The score is exactly the price of one points-7, so whichever call debits first leaves nothing
  // for the other.
  setScore(kDemo, 1000);
  const Json own = {{"token", demoToken}, {"pid", "points-7"}, {"redeem_method", "plan"}};
  EXPECT_EQ(atOnce("/api/v3/points/redeem", {{own, kDeviceA}, {own, kDeviceB}}),
            (std::vector<std::string>{"not enough score", "ok"}));
  // The answers alone would not show a refused call that had debited all the same; the remaining
  // score does.
  EXPECT_EQ(userOf(demoToken)["score"], 0);
}

TEST_F(Rewards, AWithdrawalIsCheckedInItsOrderAndDebitsOnce) {
  const std::string token = newUser("earner", Json{{"score", 900}});
  // The rows run in order on one account and build on each other: it is active from the third row
  // on and has a wallet from the fourth. Moving a row changes which check answers first. A null
  // reason marks the row that succeeds.
  const struct {
    Json agent;  // the agent control's body, applied before the call
    const char* option;
    const char* reason;
  } cases[] = {
      {Json(), "w100", "not active agent"},
      {Json{{"status", "in_review"}}, "w100", "not active agent"},
      {Json{{"status", "active"}}, "w100", "invalid withdrawal info"},
      {Json{{"usdt_wallet_address", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8"}}, "w-none", "not found"},
      {Json(), "w1000", "not enough score"},  // 1000 points, 90 held
      {Json{{"not_qualified", true}}, "w50", "not qualified"},
      {Json{{"not_qualified", false}}, "w50", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + (c.reason ? c.reason : "ok"));
    // A default Json is null and not an object, so such a row leaves the agent as the row before
    // left it. In the first row that is a user who never applied.
    if (c.agent.is_object()) agentControl("earner", c.agent);
    const Json data = call("/api/v3/user/usdt/withdraw", token, Json{{"option_id", c.option}});
    if (c.reason) {
      EXPECT_EQ(data["reason"], c.reason);
      // The score has to stay at 900 through every refusal, or the debit in the last row would
      // start from another sum.
      EXPECT_EQ(userOf(token)["score"], 900);
      continue;
    }
    ASSERT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(userOf(token)["score"], 400) << "50 whole points are 500 tenths";
    const Json entry = lastHistory(token);
    EXPECT_EQ(entry["type"], "redeem_usdt");
    // Points are signed text, but the payout is a number: 50 points give 5.
    EXPECT_EQ(entry["points"], "-50");
    EXPECT_EQ(entry["amount"], 5);
    EXPECT_EQ(entry["status"], "pending");
  }
}

TEST_F(Rewards, AnAgentAppliesIsActivatedAndKeepsAWalletAndAnEMail) {
  // One tenth below the limit; 1000 tenths, or 100 points, is the lowest score tried that may
  // apply.
  setScore(kDemo, 999);
  EXPECT_EQ(call("/api/v3/user/agent/apply", demoToken)["reason"], "not enough score");
  setScore(kDemo, 1000);
  const Json applied = call("/api/v3/user/agent/apply", demoToken);
  ASSERT_EQ(applied["status"], "ok") << applied.dump();
  EXPECT_EQ(applied["agent"]["status"], "in_review");
  EXPECT_EQ(applied["agent"]["email"], "demo@example.com");
  // A default Json is null: the time is filled in once the control makes the agent active, and is
  // a string from then on.
  EXPECT_EQ(applied["agent"]["activated_at"], Json());
  EXPECT_EQ(call("/api/v3/user/agent/apply", demoToken), applied)
      << "applying again changes nothing";
  EXPECT_EQ(userOf(demoToken)["score"], 1000) << "applying costs nothing";
  // Both values are accepted further down, so the refusal here comes from the status "in_review"
  // alone.
  const Json update = {{"email", "sales@example.com"},
                       {"usdt_wallet_address", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8"}};
  EXPECT_EQ(call("/api/v3/user/agent/update", demoToken, update)["reason"], "not active agent");

  agentControl(kDemo, Json{{"status", "active"}});
  EXPECT_TRUE(call("/api/v3/user/agent/status", demoToken)["agent"]["activated_at"].is_string());
  // An e-mail is required but a wallet is not. A wallet that is given must have the right form,
  // and a leading blank is refused, not trimmed. The last row also shows that an empty wallet
  // replaces a stored one.
  const struct {
    const char* email;
    const char* wallet;
    const char* reason;
  } cases[] = {
      {"", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", "invalid withdrawal info"},
      {"sales@example.com", "0x52908400098527886E0F7030069857D2E4169EE7", "invalid usdt address"},
      {"sales@example.com", " TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", "invalid usdt address"},
      {"sales@example.com", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", nullptr},
      {"sales@example.com", "", nullptr},  // no wallet yet is allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.wallet);
    const Json data = call("/api/v3/user/agent/update", demoToken,
                           Json{{"email", c.email}, {"usdt_wallet_address", c.wallet}});
    if (c.reason) {
      EXPECT_EQ(data["reason"], c.reason);
      continue;
    }
    ASSERT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(data["agent"]["usdt_wallet_address"], c.wallet);
    // Reads the agent back through another call, so an update that was only echoed and not stored
    // would fail.
    EXPECT_EQ(call("/api/v3/user/agent/status", demoToken)["agent"], data["agent"]);
  }
}

TEST_F(Rewards, ACardRedeemsOnceAndGivesItsPlan) {
  // Sent in lower case, while the table below gets "already used" for SCWELCOME003: card codes
  // match without regard to case.
  const Json first =
      call("/api/v3/store_credit/redeem", demoToken, Json{{"cardno", "scwelcome003"}});
  ASSERT_EQ(first["status"], "ok") << first.dump();
  EXPECT_EQ(first["card"]["state"], "used");
  // The redeemer is the user's uid as text, hence the conversion from the number.
  EXPECT_EQ(first["card"]["redeemer"], std::to_string(userOf(demoToken)["uid"].get<qint64>()));
  EXPECT_TRUE(first["card"]["redeem_time"].is_string());
  EXPECT_EQ(orderOf(demoToken, first["oid"])["state"], "enable");
  EXPECT_EQ(orderOf(demoToken, first["oid"])["pid"], "points-7");

  const struct {
    const char* code;
    const char* reason;
  } cases[] = {{"SCWELCOME003", "already used"},
               {"NO-SUCH-CARD", "not found"},
               {"SCEXPIRED004", "invalid card"}};
  for (const auto& c : cases)
    EXPECT_EQ(get("/light/dispatch/v2?cmd=card",
                  Json{{"cardno", c.code}, {"token", demoToken}})["reason"],
              c.reason)
        << c.code;

  // The innermost braces make one object out of the two pairs, and the pair around it makes the
  // array that cards needs.
  storeControl("credits", Json{{"cards", {{{"number", "SCTWICE00005"}, {"pid", "points-30"}}}}});
  const std::string other = newUser("quick");
  const Json own = {{"cardno", "SCTWICE00005"}};
  // Two accounts compete for one card: the copies share the card number and differ in the token.
  // One has to get the plan and the other "already used".
  Json mine = own, theirs = own;
  mine["token"] = demoToken;
  theirs["token"] = other;
  EXPECT_EQ(atOnce("/api/v3/store_credit/redeem", {{mine, kDeviceA}, {theirs, kDeviceB}}),
            (std::vector<std::string>{"already used", "ok"}));
  EXPECT_EQ(storeView()["cards"].size(), 1u) << "the control replaced the cards";
}

}  // namespace
}  // namespace devstacktest

// The account centre's lists and the daily check-in from the wire side: each list is the
// token's user's own (agent record, store cards, coupons, points history) or everyone's
// (withdrawal options), the controls that set them, and check-ins counted per device and per
// account per UTC day.

#include "store_fixture.h"

namespace devstacktest {
namespace {

// Checks the per-user lists and the daily check-in by sending requests to a running stack and
// comparing the JSON replies. The tests first arrange state through the control calls, then read
// it back with a login token, so a reply shows both that the control took effect and whose data it
// is. Check-in state lives in two counters, one for the device and one for the account, and
// reading it with skip set leaves both alone. Tests about days put the stack on a settable clock
// before their first check-in, since the expected times are worked out from that clock.
class Lists : public StoreTest {
 protected:
  // Collects one text field from each entry so that a whole list, order included, is compared in a
  // single check. An entry without the key adds an empty string instead of being dropped, so a
  // missing field shows up as a mismatch. A null list gives an empty vector.
  static std::vector<std::string> texts(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e.value(key, std::string()));
    return out;
  }
  // With skip true the call only reports the counters; with skip false it tries to check in. The
  // device matters as much as the token, because either one's counter can refuse the attempt.
  Json checkin(const std::string& token, bool skip, const char* device = kDeviceA) {
    return call("/api/v3/user/checkin", token, Json{{"skip_checkin", skip}}, device);
  }
};

TEST_F(Lists, EachListIsTheUsersOwn) {
  // Must run before the control below, which gives the demo account its agent record. The whole
  // reply is compared, so an additional field would fail it too.
  EXPECT_EQ(call("/api/v3/user/agent/status", demoToken),
            (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not active agent"}}));
  // No email is given here, which lets the check further down see the account's own address filled
  // in. The activation time goes in as a number and comes back as text.
  accountsControl("lists", Json{{"account", kDemo},
                                {"agent",
                                 {{"status", "active"},
                                  {"usdt_wallet_address", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8"},
                                  {"activated_at", -86400}}}});
  const Json agent = call("/api/v3/user/agent/status", demoToken);
  // Stops the test on failure, since the lines below index into the nested record that a refusal
  // does not carry.
  ASSERT_EQ(agent["status"], "ok") << agent.dump();
  EXPECT_EQ(agent["agent"]["status"], "active");
  EXPECT_EQ(agent["agent"]["uid"], userOf(demoToken)["uid"]);
  EXPECT_EQ(agent["agent"]["email"], "demo@example.com") << "the account's, when none is set";
  EXPECT_EQ(agent["agent"]["usdt_wallet_address"], "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8");
  EXPECT_TRUE(agent["agent"]["activated_at"].is_string());

  const Json credits = call("/api/v3/store_credit/get", demoToken)["credits"];
  // One list holds cards from both sides, issued and redeemed. It has to be an assertion because
  // entries 0 and 1 are read by position afterwards.
  ASSERT_EQ(texts(credits, "number"), (std::vector<std::string>{"SCDEMOGIFT01", "SCDEMOUSED02"}))
      << "the card the demo issued and the one it redeemed, not the others";
  const Json& gift = credits[0];
  EXPECT_EQ(gift["state"], "enable");
  // The uid is a number in the user record but decimal text on a card, hence the conversion.
  EXPECT_EQ(gift["issuer"], std::to_string(userOf(demoToken)["uid"].get<qint64>()));
  EXPECT_EQ(gift["redeemer"], "");
  // The plan name is JSON packed into a string, keyed by language, so it needs a second parse
  // before the English text can be read.
  EXPECT_EQ(parse(QByteArray::fromStdString(gift["plan_name"].get<std::string>()))["en"],
            "VIP 30 days");
  EXPECT_EQ(gift["sender_name"], "Demo");
  // An unredeemed card reports null here, not an empty string as its redeemer does; the used card
  // below has text instead.
  EXPECT_EQ(gift["redeem_time"], Json());
  // Counts calendar days between the two dates, so the time of day plays no part.
  EXPECT_EQ(timeOf(gift["time"]).daysTo(timeOf(gift["expiration_date"])), 365);
  EXPECT_EQ(credits[1]["state"], "used");
  EXPECT_TRUE(credits[1]["redeem_time"].is_string());

  const Json coupons = call("/api/v3/user/coupon/get", demoToken);
  EXPECT_EQ(texts(coupons["unused_coupons"], "code"),
            (std::vector<std::string>{"WELCOME15", "EXTRA3"}))
      << "an ended coupon is no longer offered";
  // Used coupons are a separate list with the same entry shape. The first one is read by position
  // below, so a wrong list ends the test here.
  ASSERT_EQ(texts(coupons["used_coupons"], "code"),
            (std::vector<std::string>{"SAVE10", "LIMITED"}));
  const Json& save = coupons["used_coupons"][0];
  EXPECT_EQ(save["discount_type"], "fixed");
  EXPECT_EQ(save["discount_amount"], 9.5) << "whole units, with their fraction";
  EXPECT_EQ(save["minimum_order_amount"], 30);
  EXPECT_EQ(save["discount_from"], "discounted_price");
  EXPECT_TRUE(save["used_time"].is_string());
  EXPECT_EQ(parse(QByteArray::fromStdString(
                coupons["unused_coupons"][0]["desc"].get<std::string>()))["en"],
            "15.5 % off");
  EXPECT_EQ(coupons["unused_coupons"][0]["used_time"], Json());

  const Json history = call("/api/v3/user/points_history", demoToken)["points_histories"];
  // This order also fixes the positions used below: 3 is the usdt withdrawal, 4 the store card and
  // 5 the plan redemption.
  EXPECT_EQ(
      texts(history, "type"),
      (std::vector<std::string>{"reward_lucky_spin", "redeem_lucky_spin", "adjustment",
                                "redeem_usdt", "redeem_sc", "redeem", "referee_buy", "referral"}))
      << "every kind, newest first";
  for (const Json& e : history) EXPECT_TRUE(e["created"].is_string()) << e.dump();
  // Ties the history entry to the card seen in the store credit list above.
  EXPECT_EQ(history[4]["cardno"], "SCDEMOGIFT01");
  // Points are signed text, while the withdrawal's amount below is a plain number.
  EXPECT_EQ(history[4]["points"], "-199.9");
  EXPECT_EQ(parse(QByteArray::fromStdString(history[5]["desc"].get<std::string>()))["name"]["en"],
            "Regular 7 days");
  EXPECT_EQ(history[3]["amount"], 10);
  EXPECT_EQ(history[3]["currency"], "usdt");
  // The older GET path must give the very same reply as the POST one, compared as a whole.
  EXPECT_EQ(get("/api/app/user/points_history", Json{{"token", demoToken}}),
            call("/api/v3/user/points_history", demoToken));

  const Json options = call("/api/v3/user/usdt/withdrawal-options", demoToken)["options"];
  EXPECT_EQ(options[0], (Json{{"id", "w50"}, {"points", 50}, {"amount", 5}, {"currency", "usdt"}}));

  // Someone else has none of the demo's.
  EXPECT_EQ(call("/api/v3/user/agent/status", newUser("outsider"))["reason"], "not active agent");
  const std::string other = newUser("newcomer");
  EXPECT_TRUE(call("/api/v3/store_credit/get", other)["credits"].empty());
  EXPECT_TRUE(call("/api/v3/user/coupon/get", other)["unused_coupons"].empty());
  EXPECT_TRUE(call("/api/v3/user/points_history", other)["points_histories"].empty());
  // The options are compared with those the demo account got, because this list does not depend on
  // the user.
  EXPECT_EQ(call("/api/v3/user/usdt/withdrawal-options", other)["options"], options);

  // The check-in path is sent without its skip field here, and the bad token is still the reason
  // given.
  for (const char* path : {"/api/v3/user/agent/status", "/api/v3/store_credit/get",
                           "/api/v3/user/coupon/get", "/api/v3/user/points_history",
                           "/api/v3/user/usdt/withdrawal-options", "/api/v3/user/checkin"})
    EXPECT_EQ(call(path, "0123")["reason"], "invalid token") << path;
}

TEST_F(Lists, TheListControlsSetAndReplace) {
  const std::string token = newUser("listed");
  // A coupon entry without a used time lands among the unused ones, and one with a used time among
  // the used. The card entry names no number, so the stack has to make one up.
  accountsControl(
      "lists", Json{{"account", "listed"},
                    {"agent", {{"status", "in_review"}}},
                    {"coupons", {{{"code", "EXTRA3"}}, {{"code", "NEWBIE"}, {"used_time", -60}}}},
                    {"credits", {{{"pid", "points-7"}, {"message", "For you"}}}},
                    {"history", {{{"type", "adjustment"}, {"points", "+5"}, {"created", -60}}}}});
  EXPECT_EQ(call("/api/v3/user/agent/status", token)["agent"]["status"], "in_review");
  const Json coupons = call("/api/v3/user/coupon/get", token);
  EXPECT_EQ(texts(coupons["unused_coupons"], "code"), std::vector<std::string>{"EXTRA3"});
  EXPECT_EQ(texts(coupons["used_coupons"], "code"), std::vector<std::string>{"NEWBIE"});
  const Json credits = call("/api/v3/store_credit/get", token)["credits"];
  ASSERT_EQ(credits.size(), 1u);
  // The made-up number is SC and ten characters from A to Z and 2 to 9, so the digits 0 and 1 do
  // not occur. The anchors reject anything longer.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^SC[A-Z2-9]{10}$"))
                  .match(q(credits[0]["number"]))
                  .hasMatch());
  EXPECT_EQ(credits[0]["message"], "For you");
  EXPECT_EQ(call("/api/v3/user/points_history", token)["points_histories"][0]["points"], "+5");

  // A bad entry changes nothing; "replace" drops what was there.
  const HttpAnswer bad = http(
      "POST", q(info["control"].get<std::string>()) + QStringLiteral("/control/accounts/lists"),
      bytes(Json{{"account", "listed"}, {"agent", nullptr}, {"coupons", {{{"code", "NO-SUCH"}}}}}));
  EXPECT_EQ(bad.status, 400);
  // The refused body also carried a null agent, which clears the record when accepted, as the next
  // control shows. The record still being there proves that nothing was applied before the unknown
  // coupon was found.
  EXPECT_EQ(call("/api/v3/user/agent/status", token)["status"], "ok");
  // Cards and history are not mentioned here, yet they are emptied as well, because replacing
  // covers all of the account's lists. A coupon may be given as a bare code instead of an object.
  accountsControl("lists", Json{{"account", "listed"},
                                {"replace", true},
                                {"agent", nullptr},
                                {"coupons", {"WELCOME15"}}});
  EXPECT_EQ(call("/api/v3/user/agent/status", token)["reason"], "not active agent");
  EXPECT_EQ(texts(call("/api/v3/user/coupon/get", token)["unused_coupons"], "code"),
            std::vector<std::string>{"WELCOME15"});
  EXPECT_TRUE(call("/api/v3/store_credit/get", token)["credits"].empty());
  EXPECT_TRUE(call("/api/v3/user/points_history", token)["points_histories"].empty());

  // The new list takes the place of the default one. A numeric id comes back as text, and the
  // currency is filled in as usdt when left out.
  storeControl("withdrawal-options",
               Json{{"options", {{{"id", 7}, {"points", 500}, {"amount", 50}}}}});
  EXPECT_EQ(call("/api/v3/user/usdt/withdrawal-options", token)["options"],
            (Json{{{"id", "7"}, {"points", 500}, {"amount", 50}, {"currency", "usdt"}}}));
}

TEST_F(Lists, CheckInsCountPerDeviceAndAccountPerDay) {
  // Has to come first: midnight below is derived from the clock's base, and real time passing
  // midnight would upset the counts.
  useClock();
  const QDateTime midnight(clockBase.date().addDays(1), QTime(0, 0), Qt::UTC);
  const std::string midnightText =
      midnight.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
  const Json fresh = checkin(demoToken, true);
  // Nothing is counted yet, so the next available time is the year 1 placeholder, meaning no wait.
  // The refetch time is already the coming midnight.
  EXPECT_EQ(fresh, (Json{{"status", "ok"},
                         {"current_device_checkin_count", 0},
                         {"current_user_checkin_count", 0},
                         {"total_checkin_limit", 1},
                         {"status_refetch_time", midnightText},
                         {"next_available_checkin_time", "0001-01-01 00:00:00"}}));
  // Read before the check-in, since that call moves the end time.
  const QDateTime endBefore = timeOf(userOf(demoToken)["endtime"]);
  const Json done = checkin(demoToken, false);
  EXPECT_EQ(done["status"], "ok");
  EXPECT_EQ(done["current_device_checkin_count"], 1);
  EXPECT_EQ(done["current_user_checkin_count"], 1);
  // One check-in reaches the limit of 1, so the placeholder gives way to the next UTC midnight.
  EXPECT_EQ(done["next_available_checkin_time"], midnightText);
  EXPECT_EQ(endBefore.secsTo(timeOf(userOf(demoToken)["endtime"])), 86400)
      << "a day of plan time, on the current order";
  // The legacy path receives the skip flag as text in its query. Both calls only read, so they can
  // be compared without changing the counters.
  EXPECT_EQ(
      get("/light/dispatch/v2?cmd=checkin", Json{{"token", demoToken}, {"skip_checkin", "true"}}),
      checkin(demoToken, true))
      << "the status alone, on the legacy twin too";

  const std::string other = newUser("neighbour");
  // The rows share counters, so their order matters. Device A and the demo account both stand at
  // 1. Row one is refused by the device, which is named before the account. Row two has device C
  // at 0, so the account refuses. The last row succeeds only because row two's refusal left device
  // C at 0.
  const struct {
    const std::string* token;
    const char* device;
    const char* reason;
    const char* errorKey;
  } cases[] = {
      {&demoToken, kDeviceA, "already checkin", "device"},
      {&demoToken, kDeviceC, "already checkin", "user"},  // the account's own count
      {&other, kDeviceA, "already checkin", "device"},    // the device's count, whoever checks in
      {&other, kDeviceC, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + (c.reason ? c.reason : "ok"));
    const Json data = checkin(*c.token, false, c.device);
    // A null reason marks the row that must succeed; it has to leave the loop before the
    // comparisons that need a real text.
    if (!c.reason) {
      EXPECT_EQ(data["status"], "ok") << data.dump();
      continue;
    }
    EXPECT_EQ(data["reason"], c.reason);
    EXPECT_EQ(data["error_key"], c.errorKey);
    EXPECT_FALSE(data["message"].get<std::string>().empty());
    EXPECT_EQ(data["next_available_checkin_time"], midnightText);
    EXPECT_EQ(data["total_checkin_limit"], 1);
  }

  // Lands one second into the next UTC day: from a base of 12:00:00 it would move 43201 seconds.
  advance(clockBase.secsTo(midnight) + 1);
  // Account and device had both reached the limit, so success shows that both counts start afresh.
  const Json nextDay = checkin(demoToken, false);
  EXPECT_EQ(nextDay["status"], "ok") << "a new UTC day: " << nextDay.dump();
}

TEST_F(Lists, TheCheckInControlSetsCountersLimitsAndWhoMayCheckIn) {
  // Three different numbers, so that a mix-up between the counters or with the limit would show.
  accountsControl("checkin",
                  Json{{"account", kDemo}, {"device_count", 2}, {"user_count", 3}, {"limit", 5}});
  const Json status = checkin(demoToken, true);
  EXPECT_EQ(status["current_device_checkin_count"], 2);
  EXPECT_EQ(status["current_user_checkin_count"], 3);
  EXPECT_EQ(status["total_checkin_limit"], 5);
  // Both counters are below 5, so the check-in is allowed and takes the account from 3 to 4.
  EXPECT_EQ(checkin(demoToken, false)["current_user_checkin_count"], 4);

  // Fixes the time that is reported, in place of the one worked out from the day.
  accountsControl("checkin", Json{{"account", kDemo}, {"next_available", "2030-01-02 03:04:05"}});
  EXPECT_EQ(checkin(demoToken, true)["next_available_checkin_time"], "2030-01-02 03:04:05");
  accountsControl("checkin", Json{{"account", kDemo}, {"applies", false}});
  const Json refused = checkin(demoToken, false);
  EXPECT_EQ(refused["reason"], "not access");
  // The count is still the 4 reached above, even though the limit of 5 had room for one more.
  EXPECT_EQ(refused["current_user_checkin_count"], 4) << "nothing counted";
  EXPECT_EQ(checkin(demoToken, true)["status"], "ok") << "the status is still told";
}

// The same account checks in from two devices whose own counters are both at 0, so only the
// account's counter can turn one away. Counting must therefore check and add in one step;
// otherwise both could pass.
TEST_F(Lists, TwoCheckInsAtOnceCountOnce) {
  const Json own = {{"token", demoToken}, {"skip_checkin", false}};
  EXPECT_EQ(atOnce("/api/v3/user/checkin", {{own, kDeviceA}, {own, kDeviceB}}),
            (std::vector<std::string>{"already checkin", "ok"}));
}

}  // namespace
}  // namespace devstacktest

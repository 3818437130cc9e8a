// Coupons, upgrades and the plan switch from the wire side: the validation of every rule with
// the backend's own prices, the pay call that checks the codes again and marks them used, the
// upgrade order at the quote's price, and the switch of the current order.

#include "store_fixture.h"

namespace devstacktest {
namespace {

// Exercises coupon rules, paid orders, upgrades and plan switches through the API of a running
// store. validate() only asks for a price and uses nothing up, pay() creates an order, and the
// "orders/pay" control settles it; only then do codes count as used and does an upgrade replace
// the old order. userOf() and orderOf() read the state back. Amounts are in hundredths, and tests
// that compare end times call useClock() first.
class Coupons : public StoreTest {
 protected:
  // `extra` is sent as "link", the number of devices beyond those in the plan. The null currency
  // is accepted, unlike "usd" further down.
  Json validate(const std::string& token, const char* pid, Json codes, const char* extra = "0") {
    return call("/api/v3/coupons/validate", token,
                Json{{"pid", pid}, {"currency", nullptr}, {"link", extra}, {"coupons", codes}});
  }
  // Builds the whole expected answer, so a comparison also catches surplus fields. `invalid` is a
  // list of objects, which is why callers write three opening braces around a single code.
  static Json refusal(const char* reason, Json invalid) {
    return Json{
        {"status", "fail"}, {"ok", "fail"}, {"reason", reason}, {"invalid_coupons", invalid}};
  }
};

TEST_F(Coupons, EveryRuleIsCheckedOnTheBackendsOwnPrice) {
  // An account without a paid order, the opposite of the demo account: NEWBIE works only for this
  // one and LOYAL only for the other.
  const std::string newcomer = newUser("newcomer");
  // Discounts start from the list price where a plan has one. For regular-30, 2990 - 463 = 2527 is
  // above its own price of 1990, so 1990 stands and the discount is reported as 2990 - 1990 =
  // 1000. One extra device on vip-30 costs 2990 * 4 / 3, rounded to 3987, and 3987 - 950 = 3037.
  const struct {
    const std::string* token;
    const char* pid;
    Json codes;
    const char* extra;
    // 30 days are 43200 minutes, and EXTRA3 adds 4320 to make 47520. For regular-90, 129600 + 4320
    // = 133920 is less than the plan's 139680 with its bonus week, so 139680 stays although
    // extra_time still says 4320. BONUS2000 keeps the week: 139680 + 2000 = 141680.
    qint64 discount, final, extraTime, finalTime;  // hundredths, minutes
  } applied[] = {
      // 15.5 % of 2990 = 463.45; vip-30 has no list price.
      {&demoToken, "vip-30", {"WELCOME15"}, "0", 463, 2527, 0, 43200},
      // On the list price 2990 of regular-30, 463 off would cost more than its own 1990.
      {&demoToken, "regular-30", {"WELCOME15"}, "0", 1000, 1990, 0, 43200},
      // 9.5 off the discounted price of 4 devices (3986.67, rounded to 3987).
      {&newcomer, "vip-30", {"SAVE10"}, "1", 950, 3037, 0, 43200},
      {&demoToken, "vip-30", {"EXTRA3"}, "0", 0, 2990, 4320, 47520},
      // Three days on the plan's time without its week of bonus are less than the plan's own.
      {&demoToken, "regular-90", {"EXTRA3"}, "0", 0, 4990, 4320, 139680},
      {&demoToken, "regular-90", {"BONUS2000"}, "0", 0, 4990, 2000, 141680},
      {&demoToken, "vip-30", {"FREE100"}, "0", 2990, 0, 0, 43200},
      {&newcomer, "vip-30", {"NEWBIE"}, "0", 598, 2392, 0, 43200},
      {&demoToken, "vip-30", {"LOYAL"}, "0", 500, 2490, 0, 43200},
      {&demoToken, "vip-30", {"WELCOME15", "EXTRA3"}, "0", 463, 2527, 4320, 47520},
  };
  for (const auto& c : applied) {
    SCOPED_TRACE(c.codes.dump() + " " + c.pid);
    const Json data = validate(*c.token, c.pid, c.codes, c.extra);
    // Stops the test here, as the fields below exist only in a successful answer.
    ASSERT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(data["discount_amounts"], (Json{{"rmb", c.discount}}));
    EXPECT_EQ(data["final_prices"], (Json{{"rmb", c.final}}));
    EXPECT_EQ(data["extra_time"], c.extraTime);
    EXPECT_EQ(data["final_time"], c.finalTime);
    EXPECT_EQ(data["applied_coupons"].size(), c.codes.size());
    EXPECT_EQ(data["applied_coupons"][0]["code"], c.codes[0]);
  }

  // A code given twice is named once in the answer, and a code that does not fit the plan is
  // refused like an unknown one. SAVE10 needs an order of 30 whole units, which is 3000
  // hundredths: vip-30 at 2990 falls just short, while the same plan with one more device passed
  // above. An unknown plan id is answered without a list of coupons.
  const struct {
    const std::string* token;
    const char* pid;
    Json codes;
    Json answer;
  } refused[] = {
      {&demoToken, "vip-30", {"NOPE"}, refusal("invalid coupon", {{{"code", "NOPE"}}})},
      {&demoToken,
       "vip-30",
       {"EXTRA3", "EXTRA3"},
       refusal("found duplicate coupon", {{{"code", "EXTRA3"}}})},
      {&demoToken, "vip-30", {"OFF"}, refusal("inactive coupon", {{{"code", "OFF"}}})},
      {&demoToken, "vip-30", {"OLD"}, refusal("inactive coupon", {{{"code", "OLD"}}})},
      {&demoToken, "vip-30", {"LATER"}, refusal("not yet valid coupon", {{{"code", "LATER"}}})},
      {&demoToken, "regular-30", {"FREE100"}, refusal("invalid coupon", {{{"code", "FREE100"}}})},
      {&demoToken,
       "vip-30",
       {"LIMITED"},
       refusal("coupon usage limit reached", {{{"code", "LIMITED"}}})},
      {&demoToken,
       "vip-365",
       {"SAVE10"},
       refusal("user usage limit reached", {{{"code", "SAVE10"}}})},
      {&demoToken, "vip-30", {"NEWBIE"}, refusal("not first time buyer", {{{"code", "NEWBIE"}}})},
      {&newcomer, "vip-30", {"LOYAL"}, refusal("not paid user", {{{"code", "LOYAL"}}})},
      {&newcomer,
       "vip-30",
       {"SAVE10"},
       refusal("below minimum order amount",
               {{{"code", "SAVE10"}, {"minimum_order_amount", {{"rmb", 30}}}}})},
      {&demoToken,
       "points-7",
       {"EXTRA3"},
       Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not found pid"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.codes.dump() + " " + c.pid);
    EXPECT_EQ(validate(*c.token, c.pid, c.codes), c.answer);
  }
  // The number of extra devices has an upper limit, and 21 is beyond it.
  EXPECT_EQ(validate(demoToken, "vip-30", {"EXTRA3"}, "21")["reason"], "invalid input");
  EXPECT_EQ(call("/api/v3/coupons/validate", demoToken,
                 Json{{"pid", "vip-30"},
                      {"currency", "usd"},
                      {"link", "0"},
                      {"coupons", {"EXTRA3"}}})["reason"],
            "invalid input");
  // Here the token travels as a parameter, the currency is an empty text where the other call
  // sends null, and the price has to match the first row of the table: 2990 - 463 = 2527.
  EXPECT_EQ(get("/api/v2/coupons/validate", Json{{"pid", "vip-30"},
                                                 {"currency", ""},
                                                 {"link", "0"},
                                                 {"coupons", "WELCOME15"},
                                                 {"token", demoToken}})["final_prices"],
            (Json{{"rmb", 2527}}))
      << "the legacy twin takes the codes as text";
}

TEST_F(Coupons, ThePayCallChecksTheCodesAgainAndAPaidOrderUsesThem) {
  const Json order =
      pay(demoToken, "vip-30", "creditcard", Json{{"coupons", {"WELCOME15", "EXTRA3"}}});
  ASSERT_EQ(order["status"], "ok") << order.dump();
  // The same amount that validation gives for this pair of codes; EXTRA3 adds time and leaves the
  // price alone.
  EXPECT_EQ(order["amount"], 2527);
  // The pay call words its refusals differently from validation: an unknown code is "not found
  // coupon" here and "invalid coupon" there, an expired one "invalid coupon" here and "inactive
  // coupon" there.
  const struct {
    Json codes;
    const char* reason;
  } cases[] = {{{"NOPE"}, "not found coupon"},
               {{"EXTRA3", "EXTRA3"}, "found duplicate coupon"},
               {{"OLD"}, "invalid coupon"},
               {{"FREE100"}, "invalid amount"}};  // free, but not paid as "free"
  for (const auto& c : cases)
    EXPECT_EQ(pay(demoToken, "vip-30", "creditcard", Json{{"coupons", c.codes}})["reason"],
              c.reason)
        << c.codes.dump();

  // Until this call the order is only pending. It plays the part of the payment arriving.
  storeControl("orders/pay", Json{{"oid", order["oid"]}});
  // Orders hold their time in seconds while validation answers in minutes, hence 47520 * 60.
  EXPECT_EQ(orderOf(demoToken, order["oid"])["time"], 47520 * 60) << "with the coupon's 3 days";
  const Json coupons = call("/api/v3/user/coupon/get", demoToken);
  EXPECT_TRUE(coupons["unused_coupons"].empty());
  std::vector<std::string> used;
  for (const Json& c : coupons["used_coupons"]) used.push_back(c["code"]);
  // The codes of the order just paid come first. SAVE10 and LIMITED are not paid with in this
  // test; the demo account had used them before.
  EXPECT_EQ(used, (std::vector<std::string>{"WELCOME15", "EXTRA3", "SAVE10", "LIMITED"}));
  EXPECT_EQ(validate(demoToken, "vip-30", {"WELCOME15"})["reason"], "user usage limit reached");

  // An order that comes to 0 must be paid by the method "free". It is enabled at once, without the
  // payment control.
  const Json free = pay(demoToken, "vip-30", "free", Json{{"coupons", {"FREE100"}}});
  ASSERT_EQ(free["status"], "ok") << free.dump();
  EXPECT_EQ(orderOf(demoToken, free["oid"])["state"], "enable");
}

TEST_F(Coupons, AnUpgradeIsPaidAtTheQuotesPriceAndReplacesTheOrder) {
  // Holds the store's time at clockBase, so the end of the new order can be compared to the
  // second.
  useClock();
  const std::string current = userOf(demoToken)["oid"];
  // Quote and order name different device counts, 6 and 1, and must still agree on the amount: for
  // this upgrade the count does not change the price.
  const Json quote = call("/api/v3/pay/discount", demoToken,
                          Json{{"upgrading_from_oid", current}, {"pid", "vip-365"}, {"link", "6"}});
  const Json first =
      pay(demoToken, "vip-365", "creditcard", Json{{"upgrading_from_oid", current}, {"link", "1"}});
  ASSERT_EQ(first["status"], "ok") << first.dump();
  EXPECT_EQ(first["amount"], quote["price"]["rmb"]);
  // While the upgrade is unpaid, the old order's access points to it.
  EXPECT_EQ(
      call("/api/v3/access/get", demoToken,
           Json{{"oid", current}, {"include_upgrade_access", "true"}})["upgrade_access"]["oid"],
      first["oid"]);
  // A new upgrade order for the same old order pushes out the unpaid first one.
  const Json second = pay(demoToken, "vip-365", "usdt", Json{{"upgrading_from_oid", current}});
  ASSERT_EQ(second["status"], "ok") << second.dump();
  EXPECT_EQ(orderOf(demoToken, first["oid"])["state"], "timeout")
      << "one pending upgrade at a time";
  // The demo account could still use this code on an ordinary order, so the refusal comes from the
  // upgrade: the two cannot be combined.
  EXPECT_EQ(pay(demoToken, "vip-365", "creditcard",
                Json{{"upgrading_from_oid", current}, {"coupons", {"WELCOME15"}}})["reason"],
            "invalid coupon");

  storeControl("orders/pay", Json{{"oid", second["oid"]}});
  const Json user = userOf(demoToken);
  EXPECT_EQ(user["oid"], second["oid"]);
  EXPECT_EQ(orderOf(demoToken, current)["state"], "disable");
  // 525600 minutes are 365 days, counted from the payment. Time left on the old order is not
  // added, as its value has already gone into the price.
  EXPECT_EQ(timeOf(user["endtime"]), clockBase.addSecs(525600 * 60)) << "from the payment on";
  EXPECT_EQ(
      pay(demoToken, "vip-365", "creditcard", Json{{"upgrading_from_oid", current}})["reason"],
      "not found")
      << "an ended order is upgraded no more";

  // Below the upgrade minimum, which the remote configuration tells the client.
  control("POST", QStringLiteral("/control/config"),
          Json{{"keys", {{"plan_upgrade_min_amount", "99999999"}}}});
  // The minimum is set far above any price here, so the upgrade fails on its amount and not on the
  // order it names.
  EXPECT_EQ(pay(demoToken, "vip-365", "creditcard",
                Json{{"upgrading_from_oid", second["oid"]}})["reason"],
            "invalid amount");
  // The control takes the text "false" or null, and the quote has to hand back the same. The
  // default in value() makes a missing field count as null.
  for (const Json& dynamic : {Json("false"), Json()}) {
    storeControl("quote", Json{{"dynamic", dynamic}});
    const Json q =
        call("/api/v3/pay/discount", demoToken, Json{{"upgrading_from_oid", second["oid"]}});
    EXPECT_EQ(q.value("dynamic", Json()), dynamic);
  }
}

TEST_F(Coupons, ASwitchMakesAnotherEnabledOrderCurrent) {
  useClock();
  const std::string a = userOf(demoToken)["oid"];
  // Read before the points order exists, as the end that the first order would have had without
  // any switch.
  const QDateTime aEnd = timeOf(orderOf(demoToken, a)["end"]);
  const Json b = call("/api/v3/points/redeem", demoToken,
                      Json{{"pid", "points-7"}, {"redeem_method", "plan"}});
  advance(3600);
  // What the first order still holds at the moment of the switch, one hour after the clock's base.
  const qint64 aHeld = clockBase.addSecs(3600).secsTo(aEnd);
  const Json switched = call("/api/v3/user/plan/switch", demoToken, Json{{"oid", b["oid"]}});
  ASSERT_EQ(switched["status"], "ok") << switched.dump();
  EXPECT_EQ(switched["user"]["oid"], b["oid"]);
  EXPECT_EQ(switched["user"]["access"]["type"], "regular");
  EXPECT_EQ(switched["token"]["token"], demoToken);
  EXPECT_EQ(switched["tokens"].size(), 1u) << "with the devices, for the device warning";
  // The seven days of the points order run from the switch and not from the redemption: 3600 +
  // 604800 seconds after the base.
  EXPECT_EQ(timeOf(switched["user"]["endtime"]), clockBase.addSecs(3600 + 7 * 86400));
  EXPECT_EQ(timeOf(orderOf(demoToken, a)["end"]), clockBase.addSecs(3600 + 7 * 86400 + aHeld))
      << "the order it replaced keeps what it held and waits";

  advance(60);
  // Switches back through the legacy path. The first order takes up its held time again, so its
  // end moves only by the 60 seconds it spent waiting, and the hour before the first switch does
  // not count.
  const Json back = get("/api/app/user_plan/switch", Json{{"token", demoToken}, {"oid", a}});
  EXPECT_EQ(back["user"]["oid"], a);
  EXPECT_EQ(timeOf(back["user"]["endtime"]), aEnd.addSecs(60)) << "it waited a minute";

  accountsControl("add",
                  Json{{"name", "stranger"},
                       {"password", "stranger-pass"},
                       {"orders", {{{"pid", "vip-30"}, {"oid", "THEIRS"}, {"current", true}}}}});
  const std::string ended = [&] {
    for (const Json& o : call("/api/v3/user/access/get", demoToken)["accesses"])
      if (o["state"] == "disable") return o["oid"].get<std::string>();
    return std::string();
  }();
  // An order of another account, an unknown id and an ended order get the very same answer, so a
  // caller cannot tell from it whether an order id exists elsewhere.
  for (const std::string& oid : {std::string("THEIRS"), std::string("NO-SUCH"), ended})
    EXPECT_EQ(call("/api/v3/user/plan/switch", demoToken, Json{{"oid", oid}}),
              (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not found"}}))
        << oid;
  // The refused switches must leave the current order as it was.
  EXPECT_EQ(userOf(demoToken)["oid"], a);
}

TEST_F(Coupons, TheCouponControlReplacesTheCatalogue) {
  // Without "replace" a known code is overwritten and the rest of the catalogue stays. The fixed
  // amount is in whole units: 1 is 100 hundredths, so 2990 - 100 = 2890.
  storeControl(
      "coupons",
      Json{{"coupons",
            {{{"code", "WELCOME15"}, {"discount_type", "fixed"}, {"discount_amount", 1}}}}});
  EXPECT_EQ(validate(demoToken, "vip-30", {"WELCOME15"})["final_prices"], (Json{{"rmb", 2890}}));
  EXPECT_EQ(validate(demoToken, "vip-30", {"EXTRA3"})["status"], "ok") << "the others stay";
  // With "replace" the list becomes the whole catalogue, so EXTRA3, which worked a moment ago, is
  // now unknown. Half of 2990 is 1495.
  storeControl(
      "coupons",
      Json{{"replace", true},
           {"coupons",
            {{{"code", "ONLY"}, {"discount_type", "percentage"}, {"discount_amount", 50}}}}});
  EXPECT_EQ(validate(demoToken, "vip-30", {"EXTRA3"})["reason"], "invalid coupon");
  EXPECT_EQ(validate(demoToken, "vip-30", {"ONLY"})["final_prices"], (Json{{"rmb", 1495}}));
}

}  // namespace
}  // namespace devstacktest

// The plan catalogue and the pay call from the wire side: the catalogue by kind with every field
// of an entry, totals computed by the backend with one rounding, every refusal, the gateway
// page, orders that stack, time out and pass on, and the controls of orders, plans and
// refusals.

#include "store_fixture.h"

namespace devstacktest {
namespace {

// Drives the plan catalogue and the pay call over the network and checks both the replies and the
// state they leave in the backend. A typical test places an order with pay(), settles it through
// the gateway page or a control call, then reads it back with orderOf() and userOf(). SetUp() has
// already signed in the demo user; tests that need an account without orders call newUser()
// instead. Open orders count toward a limit per user, so the order of calls within a test matters.
// Yuan amounts are in hundredths: 2990 is CNY 29.90.
class Store : public StoreTest {
 protected:
  // Keeps the order of the reply, so comparing the result with a list also checks how the
  // catalogue is sorted.
  static std::vector<std::string> pidsOf(const Json& prices) {
    std::vector<std::string> out;
    for (const Json& p : prices) out.push_back(p["pid"]);
    return out;
  }
  // Joins id and state as "oid:state", so two snapshots differ both when an order is added and
  // when an existing one changes state.
  std::vector<std::string> statesOf(const std::string& token) {
    std::vector<std::string> out;
    for (const Json& a : call("/api/v3/user/access/get", token)["accesses"])
      out.push_back(a["oid"].get<std::string>() + ":" + a["state"].get<std::string>());
    return out;
  }
};

TEST_F(Store, TheCatalogueAnswersTheKindAskedFor) {
  const std::vector<std::string> money = {"regular-30", "regular-90", "vip-30", "vip-90",
                                          "vip-365"};
  const std::vector<std::string> points = {"points-7", "points-30"};
  std::vector<std::string> all = money;
  all.insert(all.end(), points.begin(), points.end());
  // An empty kind selects both groups, money plans first. The last case shows that a kind the
  // backend does not know, "points" instead of "point", falls back to the money plans and is not
  // refused.
  const struct {
    const char* kind;
    std::vector<std::string> pids;
  } cases[] = {{"buy", money}, {"point", points}, {"", all}, {"points", money}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Json data = post("/api/v3/plan/get", Json{{"method", c.kind}, {"token", ""}});
    ASSERT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(pidsOf(data["prices"]), c.pids);
    // Compares the whole data object, not just the pids, so a field that only one of the two paths
    // fills in fails here.
    EXPECT_EQ(get("/light/dispatch/v2?cmd=price", Json{{"method", c.kind}, {"token", demoToken}}),
              data)
        << "the legacy twin, signed in, answers the same";
  }

  // The indexes below rely on the order checked above: 1 is regular-90, 3 is vip-90 and 6 is
  // points-30.
  const Json prices = post("/api/v3/plan/get", Json{{"method", ""}})["prices"];
  const Json& vip90 = prices[3];
  EXPECT_EQ(vip90["id"], "7") << "an entry whose id is not its pid";
  EXPECT_EQ(vip90["pid"], "vip-90");
  EXPECT_EQ(vip90["type"], "vip");
  EXPECT_EQ(vip90["method"], "buy");
  // 90 days x 1440 minutes = 129600.
  EXPECT_EQ(vip90["time"], 129600) << "minutes";
  EXPECT_EQ(vip90["link"], 3);
  EXPECT_EQ(vip90["flow"], -1);
  EXPECT_EQ(vip90["weight"], 20.0);
  EXPECT_EQ(parse(QByteArray::fromStdString(vip90["name"].get<std::string>()))["cn"], "VIP 90 天");
  // The price is a string that holds JSON, so it needs a second parse before its fields can be
  // compared; the name above is packed the same way.
  ASSERT_TRUE(vip90["price"].is_string()) << "the price is JSON text";
  const Json price = parse(QByteArray::fromStdString(vip90["price"].get<std::string>()));
  EXPECT_EQ(price, (Json{{"rmb", 7990},
                         {"rmb_display", 8970},
                         {"time_display", 129600},
                         {"show_discount_rate", true},
                         {"show_unit_price", false},
                         {"popular", false},
                         {"recommended", true}}));
  const Json regular90 = parse(QByteArray::fromStdString(prices[1]["price"].get<std::string>()));
  // The plan runs longer than the time it displays: 7 days x 1440 minutes = 10080.
  EXPECT_EQ(prices[1]["time"].get<qint64>() - regular90["time_display"].get<qint64>(), 10080)
      << "a week of bonus time";
  const Json points30 = parse(QByteArray::fromStdString(prices[6]["price"].get<std::string>()));
  EXPECT_EQ(prices[6]["method"], "point");
  EXPECT_EQ(points30["points"], 1999) << "tenths of a point";

  EXPECT_EQ(post("/api/v3/plan/get", Json{{"method", "buy"}, {"token", "0123"}})["reason"],
            "invalid token")
      << "a token that is sent must be valid";
}

TEST_F(Store, TheBackendComputesEveryTotalWithOneRounding) {
  // A plan with two included devices and an odd price, chosen so that one extra device gives a
  // total ending in exactly one half, where rounding modes differ.
  storeControl(
      "plans",
      Json{{"plans",
            {{{"pid", "duo"}, {"type", "regular"}, {"rmb", 201}, {"time", 1440}, {"link", 2}}}}});
  // The base address is escaped because its dots would otherwise match any character. The key is
  // 32 lower-case hex digits at the very end of the address.
  const QRegularExpression gatewayUrl(QStringLiteral("^%1/pay/DS[0-9]{6}\\?k=[0-9a-f]{32}$")
                                          .arg(QRegularExpression::escape(url("pages", "http"))));
  const QRegularExpression wallet(QStringLiteral("^T[1-9A-HJ-NP-Za-km-z]{33}$"));
  // "extra" is what the client sends as link, the devices on top of those in the plan; "devices"
  // is the resulting total. The total price is the plan price x devices / included devices. USDT
  // amounts are in millionths, so 5530000 is 5.53 USDT, the 5.5278 rounded to two decimals.
  const struct {
    const char* pid;
    const char* method;
    const char* extra;
    qint64 amount;
    int devices;
    const char* kind;  // "web", "qrcode", "usdt"
  } cases[] = {
      {"vip-30", "creditcard", "0", 2990, 3, "web"},
      {"vip-30", "alipay", "2", 4983, 5, "qrcode"},     // 2990 x 5 / 3 = 4983.33
      {"duo", "wechat", "1", 302, 3, "qrcode"},         // 201 x 3 / 2 = 301.5, half away from zero
      {"regular-30", "usdt", "1", 5530000, 2, "usdt"},  // 39.80 yuan / 7.20 = 5.5278 USDT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid) + " " + c.method);
    // The method is different in each case, so the account names are too, and no case sees the
    // orders of another.
    const std::string token = newUser((std::string("payer-") + c.method).c_str());
    // What a client says of the amount is never read.
    const Json data = pay(token, c.pid, c.method,
                          Json{{"link", c.extra}, {"amount", 1}, {"rmb", 1}, {"total", 1}});
    ASSERT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(data["method"], c.method);
    EXPECT_EQ(data["amount"], c.amount);
    EXPECT_EQ(data["expire"], 15);
    const QString payurl = q(data["payurl"]);
    EXPECT_TRUE((std::string(c.kind) == "usdt" ? wallet : gatewayUrl).match(payurl).hasMatch())
        << payurl.toStdString();
    // Reading with a default accepts a reply that leaves "mode" out as well as one that sends it
    // empty; only the QR case must name its mode.
    EXPECT_EQ(data.value("mode", std::string()), std::string(c.kind) == "qrcode" ? "qrcode" : "");
    const Json order = orderOf(token, data["oid"]);
    EXPECT_EQ(order["state"], "paying");
    EXPECT_EQ(order["pid"], c.pid);
    // The order stores the total number of devices, while the request carried only the extra ones
    // under the same key "link".
    EXPECT_EQ(order["link"], c.devices);
    EXPECT_EQ(order["paytime"], Json());
  }

  // The legacy path, as API mode "1" sends it: texts in the query.
  const Json legacy = get("/light/spy/pay/v2", Json{{"pid", "vip-30"},
                                                    {"currency", ""},
                                                    {"method", "creditcard"},
                                                    {"link", "1"},
                                                    {"token", demoToken},
                                                    {"coupons", ""}});
  // The query cannot carry null or an array, so currency and coupons arrive as empty texts and
  // must count as not given.
  ASSERT_EQ(legacy["status"], "ok") << legacy.dump();
  EXPECT_EQ(legacy["amount"], 3987);  // 2990 x 4 / 3 = 3986.67
}

TEST_F(Store, EveryRefusalOfThePayCallLeavesNoOrder) {
  // Another user's real order. Naming it in upgrading_from_oid gets the same "not found" as an id
  // that does not exist, so the reply does not tell the two apart.
  accountsControl("add",
                  Json{{"name", "stranger"},
                       {"password", "stranger-pass"},
                       {"orders", {{{"pid", "vip-30"}, {"oid", "THEIRS"}, {"current", true}}}}});
  const struct {
    Json params;
    const char* reason;
  } cases[] = {
      {Json{{"pid", "no-such-plan"}}, "not found pid"},
      {Json{{"pid", "points-7"}}, "not found pid"},  // bought with points, not money
      {Json{{"method", "bitcoin"}}, "not found payment"},
      {Json{{"method", "Creditcard"}}, "not found payment"},
      {Json{{"link", "21"}}, "invalid input"},  // above "max_extra_devices"
      {Json{{"link", "-1"}}, "invalid input"},
      {Json{{"link", "two"}}, "invalid input"},
      {Json{{"currency", "usd"}}, "invalid input"},
      {Json{{"method", "free"}}, "invalid amount"},
      {Json{{"coupons", {"NO-SUCH-CODE"}}}, "not found coupon"},
      {Json{{"upgrading_from_oid", "THEIRS"}}, "not found"},
      {Json{{"upgrading_from_oid", "NO-SUCH-ORDER"}}, "not found"},
      {Json{{"token", "0123"}}, "invalid token"},
  };
  // Taken before the refused calls, so the comparison after the loop catches an order that was
  // stored although its reply said "fail".
  const auto before = statesOf(demoToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // A valid request in which each case overwrites one field, so the refusal can only come from
    // that field. The "free" case fails because vip-30 costs money.
    Json own = {{"pid", "vip-30"}, {"currency", nullptr},      {"method", "creditcard"},
                {"link", "0"},     {"coupons", Json::array()}, {"token", demoToken}};
    for (auto it = c.params.begin(); it != c.params.end(); ++it) own[it.key()] = it.value();
    const Json data = post("/api/v3/pay", own);
    EXPECT_EQ(data, (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", c.reason}}));
  }
  EXPECT_EQ(statesOf(demoToken), before);
  EXPECT_TRUE(storeView()["payments"].empty());

  // Open orders are limited; one whose payment window closed frees its place.
  std::vector<std::string> open;
  // Five open orders fill the limit and the sixth is refused. Expiring one leaves four, so the
  // next call succeeds. This has to follow the loop, whose checks expect no payments at all.
  for (int i = 0; i < 5; ++i) open.push_back(pay(demoToken, "regular-30", "creditcard")["oid"]);
  EXPECT_EQ(pay(demoToken, "regular-30", "creditcard")["reason"], "too many payments");
  storeControl("orders/expire", Json{{"oid", open[0]}});
  EXPECT_EQ(pay(demoToken, "regular-30", "creditcard")["status"], "ok");
}

TEST_F(Store, FreeIsOnlyForAZeroTotalAndIsPaidAtOnce) {
  storeControl("plans", Json{{"plans", {{{"pid", "trial"}, {"rmb", 0}, {"time", 1440}}}}});
  const std::string token = newUser("trier");
  // The mirror of the "free" case among the refusals: a total of zero is not accepted for a paying
  // method, just as "free" is not accepted for a total above zero.
  EXPECT_EQ(pay(token, "trial", "creditcard")["reason"], "invalid amount");
  const Json data = pay(token, "trial", "free");
  ASSERT_EQ(data["status"], "ok") << data.dump();
  EXPECT_EQ(data["amount"], 0);
  EXPECT_EQ(data["payurl"], "") << "nothing to open";
  const Json order = orderOf(token, data["oid"]);
  // No gateway step happens in between: the pay call itself takes the order past "paying".
  EXPECT_EQ(order["state"], "enable");
  EXPECT_EQ(order["payamount"], "{\"rmb\":0}");
  EXPECT_EQ(userOf(token)["oid"], data["oid"]) << "the first order is current";
}

TEST_F(Store, TheGatewayPagePaysAndPaidOrdersStack) {
  const std::string token = newUser("stacker");
  // All three are opened before any is paid, so the run order checked below comes from the order
  // of payment.
  const Json first = pay(token, "vip-30", "creditcard");
  const Json second = pay(token, "regular-30", "alipay", Json{{"link", "1"}});
  const Json third = pay(token, "vip-365", "creditcard");

  const HttpAnswer page = gateway(first["payurl"]);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(pageState(page), "paying");
  EXPECT_TRUE(page.body.contains("id=\"pay\"") && page.body.contains("id=\"cancel\""));
  EXPECT_TRUE(page.body.contains("CNY 29.90"));
  // Opening the action's address is not pressing the button; a wrong key finds nothing.
  EXPECT_EQ(gateway(first["payurl"], "GET", "pay").status, 405);
  // The key ends the address, so swapping the last character changes only the key. "x" is not a
  // hex digit, so the result can never equal the real key by chance.
  QString wrongKey = q(first["payurl"]);
  wrongKey.chop(1);
  EXPECT_EQ(gateway((wrongKey + QLatin1Char('x')).toStdString(), "POST", "pay").status, 404);
  // Neither the GET nor the wrong key may have changed the order, or the payment below would not
  // start from "paying".
  EXPECT_EQ(orderOf(token, first["oid"])["state"], "paying");

  const HttpAnswer paid = gateway(first["payurl"], "POST", "pay");
  EXPECT_EQ(paid.status, 200);
  EXPECT_EQ(pageState(paid), "enable");
  EXPECT_EQ(gateway(first["payurl"], "POST", "pay").status, 409) << "paid once";
  const Json a = orderOf(token, first["oid"]);
  EXPECT_EQ(a["state"], "enable");
  EXPECT_EQ(a["payamount"], "{\"rmb\":2990}");
  // The plan gives its time in minutes and the order in seconds: 43200 x 60 = 2592000, which is 30
  // days.
  EXPECT_EQ(a["time"], 2592000) << "seconds: 43200 minutes";
  // This test leaves the backend on its own clock, so the time of payment is compared with the
  // real time and allowed a few seconds.
  EXPECT_LE(std::abs(timeOf(a["paytime"]).secsTo(QDateTime::currentDateTimeUtc())), 5);
  EXPECT_EQ(timeOf(a["paytime"]).secsTo(timeOf(a["end"])), 2592000);
  const Json user = userOf(token);
  EXPECT_EQ(user["oid"], first["oid"]) << "nothing ran before: the paid order is current";
  EXPECT_EQ(user["endtime"], a["end"]);
  EXPECT_EQ(user["access"]["type"], "vip");

  // The next paid order waits behind it; a cancelled one closes.
  EXPECT_EQ(storeControl("orders/pay", Json{{"oid", second["oid"]}})["ok"], true);
  const Json b = orderOf(token, second["oid"]);
  EXPECT_EQ(b["state"], "enable");
  EXPECT_EQ(b["link"], 2);
  // The 30 days are counted from the end of the first order, not from the payment, so paying early
  // loses no time.
  EXPECT_EQ(timeOf(a["end"]).secsTo(timeOf(b["end"])), 2592000) << "it runs once the first ends";
  EXPECT_EQ(userOf(token)["oid"], first["oid"]);
  EXPECT_EQ(gateway(third["payurl"], "POST", "cancel").status, 200);
  // A cancelled order ends in the same state as one whose payment window ran out.
  EXPECT_EQ(orderOf(token, third["oid"])["state"], "timeout");
  EXPECT_EQ(gateway(third["payurl"], "POST", "pay").status, 409);
  // Sent with http() because storeControl() returns only the JSON body, and the status code is
  // what matters here.
  const HttpAnswer refused =
      http("POST", q(info["control"].get<std::string>()) + QStringLiteral("/control/orders/pay"),
           bytes(Json{{"oid", third["oid"]}}));
  EXPECT_EQ(refused.status, 400) << "a closed order is not paid";
}

TEST_F(Store, AnUnpaidOrderTimesOutAndAnEndedOrderPassesToTheNext) {
  // Must come before the first order, so that its payment window is measured on the clock that
  // advance() moves.
  useClock();
  const std::string token = newUser("waiter");
  const Json late = pay(token, "vip-30", "creditcard");
  // 899 seconds, one short of the 15 minutes; the next step reaches 900 exactly, which already
  // counts as timed out.
  advance(14 * 60 + 59);
  EXPECT_EQ(orderOf(token, late["oid"])["state"], "paying");
  advance(1);
  EXPECT_EQ(orderOf(token, late["oid"])["state"], "timeout") << "after its 15 minutes";
  EXPECT_EQ(gateway(late["payurl"], "POST", "pay").status, 409);

  const Json first = pay(token, "regular-30", "creditcard");
  const Json second = pay(token, "vip-30", "creditcard");
  storeControl("orders/pay", Json{{"oid", first["oid"]}});
  storeControl("orders/pay", Json{{"oid", second["oid"]}});
  // Read before the clock moves, so the later comparison shows that taking over does not start the
  // second order's time afresh.
  const QDateTime secondEnd = timeOf(orderOf(token, second["oid"])["end"]);
  // One second past the end of the first order. A paid order that has run out becomes "disable",
  // unlike an unpaid one, which becomes "timeout".
  advance(30 * 86400 + 1);
  EXPECT_EQ(orderOf(token, first["oid"])["state"], "disable");
  const Json user = userOf(token);
  EXPECT_EQ(user["oid"], second["oid"]) << "the next one takes over";
  EXPECT_EQ(timeOf(user["endtime"]), secondEnd) << "from where the first ended";
  EXPECT_EQ(user["access"]["type"], "vip");
  EXPECT_EQ(user["flow_infinite"], "true");
}

TEST_F(Store, TwoOrdersAtOnceForTheLastOpenPlace) {
  // Four of the five places are taken, so only one of the two calls below can succeed. Which one
  // wins is open; atOnce() sorts the outcomes, so the check holds either way.
  for (int i = 0; i < 4; ++i) pay(demoToken, "regular-30", "creditcard");
  const Json own = {{"pid", "vip-30"}, {"currency", nullptr},      {"method", "creditcard"},
                    {"link", "0"},     {"coupons", Json::array()}, {"token", demoToken}};
  EXPECT_EQ(atOnce("/api/v3/pay", {{own, kDeviceA}, {own, kDeviceB}}),
            (std::vector<std::string>{"ok", "too many payments"}));
}

TEST_F(Store, ControlsReplacePlansAndRefusePaths) {
  storeControl(
      "plans",
      Json{{"plans",
            {{{"pid", "vip-30"}, {"type", "vip"}, {"rmb", 999}, {"time", 43200}, {"link", 3}}}}});
  Json prices = post("/api/v3/plan/get", Json{{"method", "buy"}})["prices"];
  EXPECT_EQ(prices.size(), 5u) << "a plan of the same pid is replaced";
  EXPECT_EQ(pay(demoToken, "vip-30", "creditcard")["amount"], 999);
  // With "replace" the given list becomes the whole catalogue; without it, as above, plans are
  // merged by pid.
  storeControl("plans",
               Json{{"replace", true}, {"plans", {{{"pid", "only"}, {"rmb", 100}, {"time", 60}}}}});
  prices = post("/api/v3/plan/get", Json{{"method", ""}})["prices"];
  EXPECT_EQ(pidsOf(prices), std::vector<std::string>{"only"});
  const HttpAnswer bad =
      http("POST", q(info["control"].get<std::string>()) + QStringLiteral("/control/plans"),
           bytes(Json{{"plans", {{{"pid", "x"}, {"rmb", "cheap"}}}}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(pidsOf(post("/api/v3/plan/get", Json{{"method", ""}})["prices"]),
            std::vector<std::string>{"only"})
      << "a refused control changes nothing";

  // The refusal control reaches the store's paths, with their legacy twins, for its times.
  control("POST", QStringLiteral("/control/refusal"),
          Json{{"path", "/api/v3/plan/get"}, {"reason", "system busy"}, {"times", 2}});
  // The two refusals are shared by the path and its legacy twin: one call on each uses them up,
  // and the third call is answered normally.
  EXPECT_EQ(post("/api/v3/plan/get", Json{{"method", ""}})["reason"], "system busy");
  EXPECT_EQ(get("/light/dispatch/v2?cmd=price", Json{{"method", ""}})["reason"], "system busy");
  EXPECT_EQ(post("/api/v3/plan/get", Json{{"method", ""}})["status"], "ok");
  control("POST", QStringLiteral("/control/refusal"),
          Json{{"path", "/api/v3/pay"}, {"reason", "not connect redis"}});
  // Without "times" the refusal does not wear off; it stays until a control call sends a null
  // reason.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pay(demoToken, "only", "creditcard")["reason"], "not connect redis");
  control("POST", QStringLiteral("/control/refusal"),
          Json{{"path", "/api/v3/pay"}, {"reason", nullptr}});
  EXPECT_EQ(pay(demoToken, "only", "creditcard")["status"], "ok");

  control("POST", QStringLiteral("/control/reset"));
  // The reset brings back the built-in catalogue, five money plans and two points plans, in place
  // of the single plan "only".
  EXPECT_EQ(post("/api/v3/plan/get", Json{{"method", ""}})["prices"].size(), 7u);
}

}  // namespace
}  // namespace devstacktest

// Owned plans and the order calls from the wire side: the list with every field, the order
// lookup with its pending upgrade, the upgrade quote and the cancellation, and that an order
// answers only to the user it belongs to.

#include "accounts_fixture.h"

namespace devstacktest {
namespace {

// Checks the calls about owned plans and upgrades as the demo user sees them. The set-up signs
// that user in and keeps the login token and the id of the current order, on which the later calls
// build. Tests arrange orders through the accounts control, ask for them over the API and, where
// the user's own answers would not show the effect, read the order back through the control side.
// Several calls are also made through a second path that has to lead to the same result.
class Plans : public AccountsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the sign-in below already talks to the stack.
    AccountsTest::SetUp();
    token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
    currentOid = status(token)["user"]["oid"];
  }
  // The body is taken by value, so the caller's copy stays as it was. The token overwrites one
  // already in the body, which is why the test with an unknown token calls post() directly.
  Json orderCall(const char* path, Json own) {
    own["token"] = token;
    return post(path, own);
  }
  // Reads from the control side, so it needs no login and also sees other users' orders. An
  // unknown account or order gives a null Json, and comparing its state then fails without
  // throwing.
  Json describedOrder(const char* account, const std::string& oid) {
    const Json all = control("GET", QStringLiteral("/control/accounts"));
    for (const Json& a : all["accounts"])
      if (a["name"] == account)
        for (const Json& o : a["orders"])
          if (o["oid"] == oid) return o;
    return Json();
  }

  std::string token;
  std::string currentOid;
};

TEST_F(Plans, OwnedPlansCarryEveryField) {
  const Json data = orderCall("/api/v3/user/access/get", Json::object());
  ASSERT_EQ(data["status"], "ok") << data.dump();
  ASSERT_EQ(data["accesses"].size(), 2u);
  const Json& current = data["accesses"][0];
  EXPECT_EQ(current["oid"], currentOid) << "the user's current order is among them";
  EXPECT_EQ(current["app"], "plenvik");
  EXPECT_EQ(current["pid"], "vip-30");
  EXPECT_EQ(current["type"], "vip");
  EXPECT_EQ(current["state"], "enable");
  EXPECT_EQ(current["time"], 2592000);
  EXPECT_EQ(current["flow"], -1);
  EXPECT_EQ(current["link"], 3);
  EXPECT_FALSE(current["payno"].get<std::string>().empty());
  // A name by language and the paid amount travel as JSON texts.
  EXPECT_EQ(parse(QByteArray::fromStdString(current["name"].get<std::string>()))["en"],
            "VIP 30 days");
  EXPECT_EQ(parse(QByteArray::fromStdString(current["payamount"].get<std::string>()))["rmb"], 2990);
  const QDateTime paid = QDateTime::fromString(q(current["paytime"].get<std::string>()),
                                               QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const QDateTime end = QDateTime::fromString(q(current["end"].get<std::string>()),
                                              QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  ASSERT_TRUE(paid.isValid() && end.isValid());
  // The end is the pay time plus the order's time member: 30 days x 86400 seconds = 2592000.
  EXPECT_EQ(paid.secsTo(end), 2592000);
  EXPECT_EQ(data["accesses"][1]["state"], "disable");
  EXPECT_EQ(get("/light/dispatch/v2?cmd=accesses", Json{{"token", token}}), data)
      << "the legacy twin answers the same";

  // Orders as tests set them: every state is listed as it stands.
  accountsControl(
      "orders",
      Json{{"account", kDemo},
           {"replace", true},
           {"orders",
            {{{"pid", "regular-30"},
              {"state", "enable"},
              {"rmb", 0},
              {"current", true},
              {"oid", "FREE1"}},
             {{"pid", "vip-30"}, {"state", "paying"}, {"paytime", nullptr}},
             {{"pid", "vip-30"}, {"state", "timeout"}, {"paytime", "2024-02-03 04:05:06"}}}}});
  const Json replaced = orderCall("/api/v3/user/access/get", Json::object());
  ASSERT_EQ(replaced["accesses"].size(), 3u);
  // Compared as raw text: a free order still carries an amount, written as zero.
  EXPECT_EQ(replaced["accesses"][0]["payamount"], "{\"rmb\":0}");
  EXPECT_EQ(replaced["accesses"][1]["paytime"], Json()) << "an order not paid has no pay time";
  EXPECT_EQ(replaced["accesses"][2]["paytime"], "2024-02-03 04:05:06");
  // The end follows from the pay time for an order that timed out as well. 2024 is a leap year, so
  // 30 days from 3 February are 26 days to 29 February and 4 more to 4 March.
  EXPECT_EQ(replaced["accesses"][2]["end"], "2024-03-04 04:05:06");
  const Json user = status(token)["user"];
  // The user's status follows the order marked as current: its id, its type and its allowance,
  // where 107374182400 is 100 x 1024 x 1024 x 1024.
  EXPECT_EQ(user["oid"], "FREE1");
  EXPECT_EQ(user["access"]["type"], "regular");
  EXPECT_EQ(user["flow_infinite"], "false");
  EXPECT_EQ(user["allflow"], 107374182400);
}

TEST_F(Plans, EveryOrderCallNeedsALiveToken) {
  const char* paths[] = {"/api/v3/user/access/get", "/api/v3/access/get", "/api/v3/pay/discount",
                         "/api/v3/pay/cancel"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // One body serves all four paths, since it names the order under both members. The order is a
    // real one, so the token is the only thing left to refuse.
    const Json own = {{"token", "0123"}, {"oid", currentOid}, {"upgrading_from_oid", currentOid}};
    EXPECT_EQ(post(path, own)["reason"], "invalid token");
  }
  // The token itself stays the same, and the reason changes from the token to the user.
  accountsControl("change", Json{{"account", kDemo}, {"active", false}});
  // The pay calls get no upgrading_from_oid here and still answer about the user, so the account
  // is checked before the order is looked up.
  for (const char* path : paths)
    EXPECT_EQ(orderCall(path, Json{{"oid", currentOid}})["reason"], "invalid user") << path;
}

TEST_F(Plans, AnOrderAnswersOnlyToItsOwnUser) {
  // The neighbour gets a pending upgrade so that the refused cancellation below has something it
  // could wrongly close.
  accountsControl("add", Json{{"name", "neighbour"},
                              {"password", "neighbour-pass"},
                              {"orders",
                               {{{"pid", "vip-30"}, {"oid", "THEIRS"}, {"current", true}},
                                {{"pid", "vip-365"},
                                 {"oid", "THEIR-UP"},
                                 {"state", "paying"},
                                 {"upgrading_from", "THEIRS"}}}}});
  // There is no "replace" this time: the upgrade is added beside the orders already there, and it
  // has to point at the current order, which must go on existing.
  accountsControl("orders", Json{{"account", kDemo},
                                 {"orders",
                                  {{{"pid", "vip-365"},
                                    {"oid", "MY-UP"},
                                    {"state", "paying"},
                                    {"paytime", nullptr},
                                    {"upgrading_from", currentOid}}}}});

  // Someone else's order and an order that does not exist are refused alike.
  const Json notFound = Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not found"}};
  // The empty id is refused in the same way as an unknown one, not as a malformed request.
  for (const char* oid : {"THEIRS", "NO-SUCH-ORDER", ""}) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(
        orderCall("/api/v3/access/get", Json{{"oid", oid}, {"include_upgrade_access", "true"}}),
        notFound);
    EXPECT_EQ(orderCall("/api/v3/pay/discount", Json{{"upgrading_from_oid", oid}}), notFound);
    EXPECT_EQ(orderCall("/api/v3/pay/cancel", Json{{"upgrading_from_oid", oid}}), notFound);
  }
  // Only the control side can show this, because the demo user is refused any look at the order.
  EXPECT_EQ(describedOrder("neighbour", "THEIR-UP")["state"], "paying")
      << "another user's upgrade stays pending";

  // The own order, with its pending upgrade only when asked for.
  const Json own = orderCall("/api/v3/access/get", Json{{"oid", currentOid}});
  EXPECT_EQ(own["status"], "ok");
  EXPECT_EQ(own["access"]["oid"], currentOid);
  // The member is left out altogether, not sent as null.
  EXPECT_FALSE(own.contains("upgrade_access"));
  const Json withUpgrade =
      get("/api/app/access",
          Json{{"token", token}, {"oid", currentOid}, {"include_upgrade_access", "true"}});
  EXPECT_EQ(withUpgrade["access"], own["access"]);
  EXPECT_EQ(withUpgrade["upgrade_access"]["oid"], "MY-UP");
  EXPECT_EQ(withUpgrade["upgrade_access"]["state"], "paying");

  // The quote: the unused share of the current order (25 of its 30 days) is traded in.
  const Json quote =
      orderCall("/api/v3/pay/discount",
                Json{{"upgrading_from_oid", currentOid}, {"pid", "vip-365"}, {"link", "6"}});
  ASSERT_EQ(quote["status"], "ok") << quote.dump();
  const qint64 discount = quote["discount"]["rmb"];
  EXPECT_EQ(discount, 2492) << "2990 x 25 / 30 = 2491.67, rounded once";
  // In whole numbers from left to right, 29900 x 6 / 5 = 35880, and less the discount of 2492 that
  // makes 33388.
  EXPECT_EQ(quote["price"]["rmb"], 29900 * 6 / 5 - discount);
  EXPECT_EQ(quote["dynamic"], "true");
  const Json samePlan =
      get("/api/app/upgrade/discount", Json{{"token", token}, {"upgrading_from_oid", currentOid}});
  // The price is held against the discount from the same answer, so this checks that the two fit
  // together without fixing the discount again.
  EXPECT_EQ(samePlan["price"]["rmb"], 2990 - samePlan["discount"]["rmb"].get<qint64>())
      << "no plan: the order's own, its devices";
  // An unknown plan gets the same answer as an unknown order, even though the order named here is
  // the user's own.
  EXPECT_EQ(orderCall("/api/v3/pay/discount",
                      Json{{"upgrading_from_oid", currentOid}, {"pid", "no-such-plan"}}),
            notFound);

  // Cancelling closes the pending upgrade; a second cancel finds nothing to close.
  EXPECT_EQ(
      get("/api/app/upgrade/cancel", Json{{"token", token}, {"upgrading_from_oid", currentOid}}),
      (Json{{"status", "ok"}}));
  // The cancelled order is kept and ends in the state "timeout", the same one an order can be
  // given through the control.
  EXPECT_EQ(describedOrder(kDemo, "MY-UP")["state"], "timeout");
  EXPECT_FALSE(
      orderCall("/api/v3/access/get", Json{{"oid", currentOid}, {"include_upgrade_access", "true"}})
          .contains("upgrade_access"));
  // The current order still exists, so "not found" here means that it has no pending upgrade left.
  EXPECT_EQ(orderCall("/api/v3/pay/cancel", Json{{"upgrading_from_oid", currentOid}}), notFound);
}

}  // namespace
}  // namespace devstacktest

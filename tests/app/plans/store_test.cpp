// The catalogue and the orders against the development backend: the three sorted lists, the
// freshness gate, a language switch during a load, answers of the wrong shape, the order of one
// request at a time, the paths of the API modes, every refusal's text, the backend's totals and
// the logged forms of pay addresses.

#include "plans_world.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_errors.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/prices.h"
#include "app/plans/payments.h"

#include <gtest/gtest.h>

namespace {

using planstest::PlansWorld;
using Outcome = app::PlansLoad::Outcome;
using PayResult = app::PayOutcome::Outcome;

// A failure without a message gives empty text, so a comparison with the expected text fails in
// the ordinary way.
QString messageOf(const std::exception_ptr& error) {
  return app::failureMessage(error).value_or(QString());
}
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

// The load and pay helpers wait until the call has finished. Tests that need two calls to overlap
// start them through coretest::finish instead, which hands back a handle while the call is still
// running.
class StoreTest : public PlansWorld {
 protected:
  // Without a signed-in user the token is empty, which the backend accepts for the catalogue.
  // Leaving maxAge out turns the freshness gate off.
  app::PlansLoad load(const QString& kind = QStringLiteral("buy"),
                      std::optional<app::Milliseconds> maxAge = std::nullopt) {
    const app::UserRecord* user = app::userModel().currentUser();
    return await(store().loadPlans(kind, user ? user->token : QString(), maxAge));
  }
  app::PayOutcome pay(const QString& method, Json params) {
    return await(store().pay(&rootContext, method, std::move(params)));
  }
  // link is the number of devices beyond those included, as text. The order names a plan and no
  // price.
  static Json order(const char* pid, const char* link = "0") {
    return Json{{"pid", pid}, {"currency", nullptr}, {"link", link}, {"coupons", Json::array()}};
  }
  // Setting the version is not enough: the mode in use is derived from it and has to be computed
  // again. Tests that switch to "1" go back to "3" at their end.
  void useApiMode(const char* mode) {
    app::service<app::RemoteConfig>().apiVersion = QString::fromLatin1(mode);
    app::service<app::HostState>().recomputeApiMode();
  }
};

TEST_F(StoreTest, TheCatalogueFillsThreeSortedLists) {
  signedIn();
  int notices = 0;
  QObject::connect(&store(), &app::StoreModel::changed, [&] { ++notices; });
  const qint64 seq = lastSeq();
  const app::PlansLoad buy = load();
  ASSERT_EQ(buy.outcome, Outcome::loaded);
  EXPECT_EQ(pids(store().regularPlans()), (QStringList{"regular-90", "regular-30"}));
  EXPECT_EQ(pids(store().vipPlans()), (QStringList{"vip-365", "vip-90", "vip-30"}));
  EXPECT_TRUE(store().pointPlans().isEmpty());
  EXPECT_EQ(pids(buy.plans),
            (QStringList{"regular-90", "regular-30", "vip-365", "vip-90", "vip-30"}))
      << "points, regular, then VIP";
  // One load fills several lists but tells its listeners once, when it is through.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(store().vipPlans().at(1).id, "7") << "an entry whose id is not its pid";
  EXPECT_EQ(store().regularPlans().at(0).bonusTime, 10080);
  const Json asked = requestsTo("/api/v3/plan/get", seq);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["params"]["method"], "buy");

  // A kind of its own keeps the others; an unknown kind is "buy".
  ASSERT_EQ(load(QStringLiteral("point")).outcome, Outcome::loaded);
  // Only the point list is filled by this load; the three VIP plans of the load before are still
  // there.
  EXPECT_EQ(store().pointPlans().size(), 2);
  EXPECT_TRUE(store().pointPlans().first().isPointsPlan());
  EXPECT_EQ(store().vipPlans().size(), 3);
  ASSERT_EQ(load(QStringLiteral("points")).outcome, Outcome::loaded);
  EXPECT_EQ(requestsTo("/api/v3/plan/get", seq).back()["params"]["method"], "buy");
  EXPECT_FALSE(store().loading());

  // Sign-out empties the catalogue without notifying, and the next load fetches again.
  const int before = notices;
  awaitDone(app::appUserModel().signOut());
  EXPECT_TRUE(store().regularPlans().isEmpty());
  EXPECT_TRUE(store().pointPlans().isEmpty());
  EXPECT_EQ(notices, before);
  // The ten-second limit would skip this load if the mark from before the sign-out still counted,
  // so its being loaded shows that the marks went together with the lists.
  EXPECT_EQ(load(QStringLiteral("buy"), app::Milliseconds(10000)).outcome, Outcome::loaded)
      << "signed out, the catalogue comes without a token";
}

TEST_F(StoreTest, FreshOrRunningLoadsOfAKindAreSkipped) {
  users();
  const qint64 seq = lastSeq();
  EXPECT_EQ(load(QStringLiteral("buy"), app::Milliseconds(10000)).outcome, Outcome::loaded);
  // The kind was loaded a moment ago, within the ten seconds, so the call is skipped without a
  // request.
  EXPECT_EQ(load(QStringLiteral("buy"), app::Milliseconds(10000)).outcome, Outcome::skipped);
  EXPECT_EQ(load(QStringLiteral("point"), app::Milliseconds(10000)).outcome, Outcome::loaded)
      << "each kind has its own mark";
  // One millisecond past the limit of 10000, so the mark is too old and the kind is fetched again.
  clock->advance(app::Milliseconds(10001));
  EXPECT_EQ(load(QStringLiteral("buy"), app::Milliseconds(10000)).outcome, Outcome::loaded);
  EXPECT_EQ(load().outcome, Outcome::loaded) << "without a maximum age it always fetches";

  // A second load while one runs answers at once and asks nothing.
  auto first = coretest::finish(clock.get(), store().loadPlans(QStringLiteral("buy"), QString()));
  // The first call has been started but not waited for, so the store is still loading when the
  // second one comes.
  EXPECT_TRUE(store().loading());
  auto second = coretest::finish(clock.get(), store().loadPlans(QStringLiteral("buy"), QString()));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->value->outcome, Outcome::skipped);
  ASSERT_TRUE(until([&] { return first->done; }));
  // Five requests: buy, point, buy after the clock moved on, buy without a limit, and the first of
  // the two overlapping loads. The two skipped calls add none.
  EXPECT_EQ(requestsTo("/api/v3/plan/get", seq).size(), 5u);

  // After a reset a fresh mark no longer holds.
  store().reset();
  // Hardly any time has passed since the last load, so without the reset this call would have been
  // skipped.
  EXPECT_EQ(load(QStringLiteral("buy"), app::Milliseconds(10000)).outcome, Outcome::loaded);
}

TEST_F(StoreTest, ALanguageSwitchDuringALoadLoadsOnceMoreAndTellsOnce) {
  users();
  int notices = 0;
  QObject::connect(&store(), &app::StoreModel::changed, [&] { ++notices; });
  const qint64 seq = lastSeq();
  // The delay holds the first answer back long enough for the language to change while the load is
  // under way.
  host(hub(0))->setDelayMs(300);
  auto running = coretest::finish(clock.get(), store().loadPlans(QStringLiteral("buy"), QString()));
  // What the language page does the moment the user picks another language.
  app::service<app::RemoteConfig>().language = QStringLiteral("zh_hans");
  ASSERT_TRUE(until([&] { return running->done; }));
  host(hub(0))->setDelayMs(0);
  const Json asked = requestsTo("/api/v3/plan/get", seq);
  // The first request went out with "en", which is no longer the language when its answer arrives.
  // The load therefore asks again with "zh_hans" before it finishes, and listeners hear nothing of
  // the first answer.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["params"]["lang"], "en");
  EXPECT_EQ(asked[1]["params"]["lang"], "zh_hans");
  EXPECT_EQ(notices, 1) << "once, after the second answer";
  EXPECT_EQ(running->value->outcome, Outcome::loaded);
  EXPECT_EQ(store().vipPlans().first().localizedName(QStringLiteral("zh_hans")), "VIP 365 天");
  app::service<app::RemoteConfig>().language = QStringLiteral("en");
}

TEST_F(StoreTest, AnswersOfTheWrongShape) {
  users();
  ASSERT_EQ(load().outcome, Outcome::loaded);
  // Kept for comparison: the failed loads below have to leave exactly this list behind.
  const QStringList regular = pids(store().regularPlans());

  // A price that is no map text keeps its plan with the defaults from the price on.
  answerNextWith(
      Json{{"status", "ok"},
           {"prices", Json::array({{{"pid", "object"}, {"price", Json{{"rmb", 100}}}, {"time", 50}},
                                   {{"pid", "null"}, {"price", "null"}, {"time", 50}}})}});
  ASSERT_EQ(load().outcome, Outcome::loaded);
  ASSERT_EQ(pids(store().regularPlans()), (QStringList{"object", "null"}));
  // Reading the entry stops at the price, which is an object and not text. The time of 50 that
  // follows is not taken over and stays 0, but the plan itself is kept. The text "null" in the
  // second entry is a valid way of having no price, so its time is read as 50.
  EXPECT_EQ(store().regularPlans().at(0).time, 0);
  EXPECT_FALSE(store().regularPlans().at(0).price);
  EXPECT_EQ(store().regularPlans().at(1).time, 50);
  // A "buy" answer replaces the regular and the VIP list together; this one held no VIP plan, so
  // that list is now empty.
  EXPECT_TRUE(store().vipPlans().isEmpty());

  // The prepared answer was good for one request, so this load brings back the real catalogue that
  // the cases below start from.
  ASSERT_EQ(load().outcome, Outcome::loaded);
  struct Case {
    const char* name;
    Json data;
    QString message;
  };
  // An empty message means that only the presence of an error is checked; the two refusals also
  // have a text of their own.
  const std::vector<Case> cases = {
      {"prices not a list", Json{{"status", "ok"}, {"prices", Json{{"a", 1}}}}, {}},
      {"an entry not a map", Json{{"status", "ok"}, {"prices", Json::array({1})}}, {}},
      {"a refusal", Json{{"status", "fail"}, {"reason", "system busy"}}, "system busy"},
      {"a refusal without a reason", Json{{"status", "fail"}}, tr("unexpected_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prepared anew for each case, since a single request uses it up.
    answerNextWith(c.data);
    const app::PlansLoad failed = load();
    ASSERT_EQ(failed.outcome, Outcome::failed);
    EXPECT_TRUE(failed.error);
    if (!c.message.isEmpty()) {
      EXPECT_EQ(messageOf(failed.error), c.message);
    }
    EXPECT_EQ(pids(store().regularPlans()), regular) << "the lists are as they were";
    EXPECT_EQ(store().vipPlans().size(), 3);
    // The loading state has to end after a failure too. If it stayed on, the next load of the kind
    // would be skipped as already running.
    EXPECT_FALSE(store().loading());
  }
}

TEST_F(StoreTest, EntriesOfAnotherKindReplaceTheirPlanInsteadOfAddingIt) {
  users();
  ASSERT_EQ(load().outcome, Outcome::loaded);
  // A copy of the plan, so that its price of 2990 can still be compared after the store has put
  // another entry in its place.
  const app::Plan before = store().vipPlans().last();
  // The answer to a "point" load also holds a VIP plan. Such an entry is matched by its pid in its
  // own list: vip-30 takes the new price of 2500, and the list still has three plans.
  answerNextWith(Json{{"status", "ok"},
                      {"prices", Json::array({{{"pid", "points-7"}, {"method", "point"}},
                                              {{"pid", "vip-30"},
                                               {"type", "vip"},
                                               {"weight", 30},
                                               {"price", R"({"rmb":2500})"},
                                               {"link", 3}}})}});
  ASSERT_EQ(load(QStringLiteral("point")).outcome, Outcome::loaded);
  EXPECT_EQ(pids(store().vipPlans()), (QStringList{"vip-365", "vip-90", "vip-30"}));
  EXPECT_EQ(store().vipPlans().last().rmb, 2500) << "replaced by the newer entry";
  EXPECT_EQ(before.rmb, 2990);
  // The list of the kind that was asked for holds just what the answer brought.
  EXPECT_EQ(pids(store().pointPlans()), QStringList{"points-7"});
}

TEST_F(StoreTest, ARejectedSessionTakesTheUsersRoad) {
  app::AppUserModel& model = signedIn();
  // The session is ended on the backend alone. The client still holds its token and learns of it
  // from the refused load.
  accountsControl("revoke", Json{{"tid", model.user()->tokenId().toLongLong()}});
  // A rejected session is an outcome of its own, apart from failed; the user model is told and a
  // dialog comes up.
  EXPECT_EQ(load().outcome, Outcome::rejected);
  EXPECT_TRUE(model.sessionRejected());
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
}

TEST_F(StoreTest, OrdersAreMadeOneAtATimeAndTheBackendComputesTheTotal) {
  signedIn();
  const qint64 seq = lastSeq();
  // The delay keeps the first order open while the second is attempted.
  host(hub(0))->setDelayMs(200);
  auto first = coretest::finish(
      clock.get(), store().pay(&rootContext, QStringLiteral("usdt"), order("vip-30", "1")));
  EXPECT_TRUE(store().paying());
  auto second = coretest::finish(
      clock.get(), store().pay(&rootContext, QStringLiteral("creditcard"), order("vip-30")));
  // The refusal is decided in the client, so the second call is complete before the backend has
  // answered the first.
  ASSERT_TRUE(second->done) << "a second order answers at once";
  EXPECT_EQ(second->value->outcome, PayResult::busy);
  ASSERT_TRUE(until([&] { return first->done; }));
  host(hub(0))->setDelayMs(0);
  EXPECT_FALSE(store().paying());
  ASSERT_EQ(first->value->outcome, PayResult::ordered)
      << messageOf(first->value->error).toStdString();
  const Json usdt = first->value->order;
  // 29.90 for 3 devices, bought for 4: 39.87; at 7.20 a USDT, 5.54 USDT in millionths.
  EXPECT_EQ(usdt["amount"], 5540000);
  EXPECT_EQ(usdt["method"], "usdt");
  EXPECT_EQ(usdt["expire"], 15);
  EXPECT_TRUE(app::textForm(usdt["payurl"]).startsWith("T"));
  const Json sent = requestsTo("/api/v3/pay", seq);
  // Just the first order was sent; the one that found the store busy made no request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["transport"], "https");
  EXPECT_EQ(sent[0]["params"]["link"], "1");
  EXPECT_FALSE(sent[0]["params"].contains("amount")) << "no amount leaves the client";

  const app::PayOutcome web = pay(QStringLiteral("creditcard"), order("vip-30"));
  ASSERT_EQ(web.outcome, PayResult::ordered) << messageOf(web.error).toStdString();
  // The unit depends on the method: 29.90 is 2990 here, in hundredths, where the USDT order
  // counted in millionths.
  EXPECT_EQ(web.order["amount"], 2990);
  EXPECT_TRUE(app::textForm(web.order["payurl"]).contains("/pay/"));
  // An order to be paid on a web page has no mode, while the alipay order below says qrcode.
  EXPECT_FALSE(web.order.contains("mode"));
  const app::PayOutcome qr = pay(QStringLiteral("alipay"), order("regular-30"));
  EXPECT_EQ(qr.order["mode"], "qrcode");

  // Without the given context and without a screen, nothing is asked.
  app::service<app::AppRouter>().setRootContext(nullptr);
  // With neither a context of its own nor a root context, the call ends as busy, the same outcome
  // as for a second order, and leaves the store free.
  EXPECT_EQ(await(store().pay(nullptr, QStringLiteral("usdt"), order("vip-30"))).outcome,
            PayResult::busy);
  EXPECT_FALSE(store().paying());
}

TEST_F(StoreTest, ApiModeOneTakesTheLegacyPathExceptForUsdt) {
  signedIn();
  useApiMode("1");
  const qint64 seq = lastSeq();
  EXPECT_EQ(pay(QStringLiteral("alipay"), order("vip-30", "2")).outcome, PayResult::ordered);
  EXPECT_EQ(pay(QStringLiteral("usdt"), order("vip-30")).outcome, PayResult::ordered);
  const Json all = requests(seq);
  // The paths are gathered in the order they were sent, so one comparison checks both the path of
  // each method and that neither order was sent twice.
  QStringList paths;
  for (const Json& r : all)
    if (app::textForm(r["path"]).contains("pay")) paths << app::textForm(r["path"]);
  EXPECT_EQ(paths, (QStringList{"/light/spy/pay/v2", "/api/v3/pay"}));
  const Json legacy = requestsTo("/light/spy/pay/v2", seq)[0];
  // The legacy form puts its values into a query, which has no lists and no null: the coupon codes
  // become one joined text, empty here, and the null currency becomes empty text as well.
  EXPECT_EQ(legacy["method"], "GET");
  EXPECT_EQ(legacy["params"]["coupons"], "") << "the codes joined with \",\"";
  EXPECT_EQ(legacy["params"]["currency"], "");
  EXPECT_EQ(legacy["params"]["link"], "2");
  EXPECT_EQ(requestsTo("/api/v3/pay", seq)[0]["method"], "POST") << "usdt: always a JSON POST";
  useApiMode("3");
}

TEST_F(StoreTest, EveryRefusalShowsItsText) {
  signedIn();
  // The two paths do not agree on every reason. The legacy path passes the three coupon reasons on
  // as they are, where the current one has a translated text for each.
  struct Case {
    const char* reason;
    QString current;  // the text on the current path
    QString legacy;   // in API mode "1"
  };
  const QString gateway = tr("payment_gateway_error");
  // A reason that is not in the table is shown as it came. An empty one has nothing to show and
  // falls back to a general text, which differs between the two paths.
  const std::vector<Case> cases = {
      {"not found payment", gateway, gateway},
      {"invalid bill", gateway, gateway},
      {"invalid input", gateway, gateway},
      {"not connect redis", gateway, gateway},
      {"invalid amount", tr("payment_invalid_amount"), tr("payment_invalid_amount")},
      {"system busy", tr("payment_gateway_busy"), tr("payment_gateway_busy")},
      {"not found pid", tr("plan_not_found"), tr("plan_not_found")},
      {"not found coupon", tr("coupon_not_found"), "not found coupon"},
      {"found duplicate coupon", tr("duplicate_coupon"), "found duplicate coupon"},
      {"invalid coupon", tr("invalid_coupon_code"), "invalid coupon"},
      {"too many payments", tr("payment_exceed_limit_msg"), tr("payment_exceed_limit_msg")},
      {"something new", "something new", "something new"},
      {"", tr("error_500"), tr("unexpected_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    for (const char* mode : {"3", "1"}) {
      useApiMode(mode);
      // The refusal is armed under the current path in both modes, and for a single request, so it
      // has to be armed again in each round.
      armRefusal("/api/v3/pay", QString::fromLatin1(c.reason));
      const app::PayOutcome out = pay(QStringLiteral("alipay"), order("vip-30"));
      ASSERT_EQ(out.outcome, PayResult::failed);
      EXPECT_EQ(messageOf(out.error), QLatin1String(mode) == "3" ? c.current : c.legacy) << mode;
      // A failed order has to free the store, or the next round would end as busy instead of
      // failed.
      EXPECT_FALSE(store().paying());
    }
  }
  useApiMode("3");
  // If the texts were missing and the bare keys came back, both sides of the comparisons above
  // would still match. This line rules that out.
  EXPECT_NE(tr("payment_gateway_error"), "payment_gateway_error") << "the texts are shipped";
}

TEST_F(StoreTest, TheBackendRefusesWhatTheClientCannotDecide) {
  app::AppUserModel& model = signedIn();
  struct Case {
    const char* method;
    Json params;
    QString text;
  };
  // The client sends all of these without objecting: the free method for a plan with a price, a
  // method that is not offered, an unknown pid, a points plan ordered like the others, and 21
  // extra devices, one more than the 20 that can be added.
  const std::vector<Case> cases = {
      {"free", order("vip-30"), tr("payment_invalid_amount")},
      {"bitcoin", order("vip-30"), tr("payment_gateway_error")},
      {"usdt", order("nope"), tr("plan_not_found")},
      {"usdt", order("points-7"), tr("plan_not_found")},
      {"usdt", order("vip-30", "21"), tr("payment_gateway_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const app::PayOutcome out = pay(QString::fromLatin1(c.method), c.params);
    ASSERT_EQ(out.outcome, PayResult::failed);
    EXPECT_EQ(messageOf(out.error), c.text);
  }
  // Five unpaid orders at most.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(pay(QStringLiteral("usdt"), order("vip-30")).outcome, PayResult::ordered);
  // Five orders went through after the five refusals above, so a refused order does not count
  // towards the limit. The sixth open one does.
  const app::PayOutcome sixth = pay(QStringLiteral("usdt"), order("vip-30"));
  EXPECT_EQ(messageOf(sixth.error), tr("payment_exceed_limit_msg"));

  // An order is only its owner's.
  const app::PayOutcome mine = [&] {
    // Replacing the account's orders with an empty list makes room under the limit; otherwise this
    // order would be refused like the sixth.
    accountsControl("orders",
                    Json{{"account", "demo"}, {"orders", Json::array()}, {"replace", true}});
    return pay(QStringLiteral("usdt"), order("vip-30"));
  }();
  ASSERT_EQ(mine.outcome, PayResult::ordered);
  const QString oid = app::textForm(mine.order["oid"]);
  // The same oid is asked for twice. The owner's token brings the order, while the other user's
  // token gives an empty answer and no error.
  EXPECT_TRUE(await(app::ownedPlans().fetchOrderPair(oid, model.user()->token)).contains("order"));
  accountsControl("add", Json{{"name", "other"}, {"password", "secret-123"}});
  const QString otherToken = signIn("other", "secret-123");
  EXPECT_TRUE(await(app::ownedPlans().fetchOrderPair(oid, otherToken)).isEmpty());
}

// These functions depend on their arguments alone, so no world is set up for them.
TEST(PaymentLinks, LoggedFormsAndExtraDevices) {
  struct Case {
    const char* url;
    const char* logged;
  };
  // Of a web address the log keeps scheme, host and a port that is not the usual one: port 80 is
  // left out for http, 8443 and 40123 stay. Path and query are dropped, and with them the order's
  // id and key. Text that is no web address, such as a USDT address, is cut to its first ten
  // characters, and anything shorter stays whole.
  for (const Case& c : std::vector<Case>{
           {"https://pay.example/pay/O1?k=secret", "https://pay.example"},
           {"http://127.0.0.41:80/pay/O1?k=secret", "http://127.0.0.41"},
           {"https://pay.example:8443/x?y=1", "https://pay.example:8443"},
           {"http://127.0.0.41:40123/pay/O1", "http://127.0.0.41:40123"},
           {"TXyz0123456789abcdefghijk", "TXyz012345"},
           {"short", "short"},
       })
    EXPECT_EQ(app::loggedUrlForm(QString::fromLatin1(c.url)), QString::fromLatin1(c.logged))
        << c.url;
  for (const char* link : {"https://pay.example/x", "http://a.test/"})
    EXPECT_TRUE(app::isPaymentLink(QString::fromLatin1(link))) << link;
  for (const char* link : {"logout", "#store", "mailto:a@b.test", "file:///etc/passwd",
                           "javascript:alert(1)", "", "https://"})
    EXPECT_FALSE(app::isPaymentLink(QString::fromLatin1(link))) << link;

  const app::Plan three = app::Plan::fromJson(Json{{"pid", "p"}, {"link", 3}});
  // Only devices beyond those included are ordered: 5 chosen less 3 included gives "2". With 3 or
  // fewer chosen the result stays at "0" and does not go below it.
  EXPECT_EQ(app::extraDevicesParam(three, 5), "2");
  EXPECT_EQ(app::extraDevicesParam(three, 3), "0");
  EXPECT_EQ(app::extraDevicesParam(three, 2), "0");
}

}  // namespace

// The routes of plans and payments: how the store and payment pages and the pending upgrade and
// coupon pages read their arguments, as the plans folder registers them.

#include "../account_centre/user_world.h"
#include "route_cases.h"

#include "app/core/models/access.h"
#include "app/core/service_locator.h"
#include "app/plans/owned_plans.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

using testsupport::map;
using testsupport::RouteCase;

class PlansRoutesTest : public testsupport::RouteReading<usertest::UserWorld> {
 protected:
  // The base set-up runs first; the plans' registration then adds to the same service locator.
  void SetUp() override {
    RouteReading::SetUp();
    app::registerPlans(app::ServiceLocator::instance());
  }
};

TEST_F(PlansRoutesTest, ThePlansRoutesReadTheirArgumentsLeniently) {
  // Each case lists the location, the extra arguments, the route's name, the arguments expected
  // and the keys that have to be absent. A number that cannot be read is dropped, so devices=abc
  // leaves no devices at all, but an unreadable tab becomes 0. With both link and url given, link
  // wins, and a missing status reads as not_receive. The redeem route sets tab to 1 even when the
  // location says 0.
  testsupport::expectRouteCases(
      router(),
      {
          {"/store?devices=abc&type=vip&coupon=C&id=i&pid=p",
           {},
           "store",
           map({{"type", "vip"}, {"coupon", "C"}, {"planId", "i"}, {"planPid", "p"}}),
           {"devices", "id", "pid"}},
          {"/store?devices=2", {}, "store", map({{"devices", 2}}), {"type"}},
          {"/paymentStatus?url=https://pay.example/x&success=yes",
           {},
           "paymentStatus",
           map({{"status", "not_receive"}, {"link", "https://pay.example/x"}, {"success", true}}),
           {}},
          {"/paymentStatus?status=paid&link=L&url=U",
           {},
           "paymentStatus",
           map({{"status", "paid"}, {"link", "L"}}),
           {"success"}},
          {"/planUpgrade?devices=3&pid=p",
           {},
           "planUpgrade",
           map({{"devices", 3}, {"pid", "p"}}),
           {}},
          {"/planUpgrade", map({{"devices", 4}}), "planUpgrade", map({{"devices", 4}}), {}},
          {"/planUpgrade?devices=three", {}, "planUpgrade", {}, {"devices"}},
          {"/myPlans?x=1", {}, "myPlans", {}, {"x"}},
          {"/couponCenter?tab=2&code=C", {}, "couponCenter", map({{"tab", 2}, {"code", "C"}}), {}},
          {"/couponCenter?tab=z", {}, "couponCenter", map({{"tab", 0}}), {"code"}},
          {"/redeem?code=R&tab=0", {}, "redeem", map({{"tab", 1}, {"code", "R"}}), {}},
      },
      false);
}

TEST_F(PlansRoutesTest, TheRedeemRouteIsTheCouponCentreOnItsSecondTab) {
  // A page is registered under couponCenter alone, so finding its address behind /redeem shows
  // that both routes build the same page.
  router().registerPage(QStringLiteral("couponCenter"), QUrl(QStringLiteral("qrc:/coupons.qml")));
  const app::RouterState state = testsupport::routeState(QStringLiteral("/redeem?code=R&tab=0"));
  const app::PageSpec page = router().buildPage(state.name, state);
  EXPECT_EQ(page.url, QUrl(QStringLiteral("qrc:/coupons.qml")));
  EXPECT_FALSE(page.pending);
  EXPECT_EQ(page.properties.value("tab").toInt(), 1);
  EXPECT_EQ(page.properties.value("code").toString(), "R");
}

TEST_F(PlansRoutesTest, PaymentPendingReadsItsPaymentData) {
  // expire=soon is no number and is left out, url stands in for payurl, qrcode=1 turns QR mode on,
  // and a missing amount reads as 0.
  QVariantMap p = properties(QStringLiteral("/paymentPending?expire=soon&oid=1&url=u&qrcode=1"));
  EXPECT_FALSE(p.contains("deadline")) << "the page keeps its deadline on the monotonic clock";
  EXPECT_FALSE(p.contains("expire"));
  EXPECT_EQ(p.value("payurl").toString(), "u");
  EXPECT_EQ(p.value("oid").toString(), "1");
  EXPECT_TRUE(p.value("qrMode").toBool());
  EXPECT_EQ(p.value("amount").toInt(), 0);

  // Method and mode are read without regard to case: ALIPAY becomes alipay, and mode=QRCODE turns
  // QR mode on without a qrcode argument.
  p = properties(
      QStringLiteral("/paymentPending?expire=10&payurl=p&amount=250&method=ALIPAY&mode=QRCODE"));
  EXPECT_EQ(p.value("expire").toInt(), 10);
  EXPECT_EQ(p.value("method").toString(), "alipay");
  EXPECT_EQ(p.value("amount").toInt(), 250);
  EXPECT_TRUE(p.value("qrMode").toBool());

  // QR mode needs a payment address.
  EXPECT_FALSE(properties(QStringLiteral("/paymentPending?qrcode=true")).value("qrMode").toBool());

  app::Access upgrade;
  upgrade.oid = "O-9";
  // The separate amount "7" replaces the "5" inside the payment map and leaves its note alone. No
  // oid is given, so it comes from the upgrade order. A currentOrder that holds text instead of an
  // order is dropped.
  p = properties(QStringLiteral("/paymentPending"),
                 map({{"payment", map({{"amount", "5"}, {"note", "k"}})},
                      {"amount", "7"},
                      {"upgradeOrder", QVariant::fromValue(upgrade)},
                      {"currentOrder", "not an order"}}));
  EXPECT_EQ(p.value("payment").toMap().value("amount").toString(), "7");
  EXPECT_EQ(p.value("payment").toMap().value("note").toString(), "k");
  EXPECT_EQ(p.value("amount").toInt(), 7);
  EXPECT_EQ(p.value("oid").toString(), "O-9");
  EXPECT_TRUE(p.contains("upgradeOrder"));
  EXPECT_FALSE(p.contains("currentOrder"));
}

}  // namespace

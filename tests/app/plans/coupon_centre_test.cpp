// The coupon centre over the development backend: the cards' labels and lines (100 % with and
// without "coupon_free_label", 12.5 %, a fixed amount and a minimum with their fraction, extra
// days, the dates), the tabs the routes open, the lists loaded once per signed-in user with the
// unused coupons first and the count chip, the empty list, the use button that applies the
// coupon in the store, the store-credit tab's redeem form with the route's code and the user's
// cards (the keyboard let go on leaving it), and signing out elsewhere. Both tabs in the three
// themes.

#include "plans_view_world.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/plans/coupon_centre.h"

#include <gtest/gtest.h>

namespace {

// Expected texts come from the loaded tables with the placeholders filled in, so the tests do not
// depend on one language's wording.
QString tr(const char* key, const app::Placeholders& params = {}) {
  app::LocaleModel::Lookup lookup;
  lookup.params = params;
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key), lookup);
}

// The code is set last, so one passed in `fields` would be replaced by "C1".
app::Coupon coupon(Json fields) {
  fields["code"] = "C1";
  return app::Coupon::fromJson(fields);
}

class CouponCentreTest : public planstest::PlansViewWorld {
 protected:
  // Null while the page is not shown, which lets openCentre() poll it. Looked up afresh on each
  // call, because opening a route can build a new page with a new state.
  app::CouponCentreState* centre() {
    QQuickItem* page = shown(QStringLiteral("couponCentre"));
    return page ? page->property("pageState").value<app::CouponCentreState*>() : nullptr;
  }
  // Waits for the page and lets it settle before returning its state; the result is null if it did
  // not appear, so callers check it before use.
  app::CouponCentreState* openCentre(const QString& route, const QVariantMap& args = {}) {
    open(route, args);
    EXPECT_TRUE(until([&] { return centre() != nullptr; }));
    settle();
    return centre();
  }
  // -1 means that there are no tabs on show and cannot be mistaken for a tab, as those count from
  // 0.
  int tabShown() {
    QQuickItem* tabs = shown(QStringLiteral("couponTabs"));
    return tabs ? tabs->property("currentIndex").toInt() : -1;
  }
};

TEST_F(CouponCentreTest, CardsShowTheirDiscountMinimumAndDate) {
  users();
  struct Case {
    const char* name;
    Json fields;
    QString label, rest;
  };
  // Percentages and days lose their fraction, amounts keep it: 12.5 gives "12%", 9.5 gives
  // "CNY9.5". Extra days come in minutes, 1440 to a day: 4320 / 1440 = 3, while 2000 / 1440 = 1.39
  // gives "+1". An unknown type has empty texts.
  for (const Case& c : {
           Case{"a free coupon", Json{{"discount_type", "percentage"}, {"discount_amount", 100}},
                tr("coupon_free_label"), QString()},
           Case{"12.5 % off", Json{{"discount_type", "percentage"}, {"discount_amount", "12.5"}},
                "12%", "OFF"},
           Case{"9.5 off", Json{{"discount_type", "fixed"}, {"discount_amount", 9.5}}, "CNY9.5",
                "OFF"},
           Case{"4320 minutes", Json{{"discount_type", "extra_days"}, {"discount_amount", 4320}},
                "+3", tr("day_unit")},
           Case{"2000 minutes", Json{{"discount_type", "extra_days"}, {"discount_amount", 2000}},
                "+1", tr("day_unit")},
           Case{"another type", Json{{"discount_type", "gift"}}, QString(), QString()},
       }) {
    SCOPED_TRACE(c.name);
    const QVariantMap card = app::couponCard(coupon(c.fields));
    EXPECT_EQ(card.value("label").toString(), c.label);
    EXPECT_EQ(card.value("labelRest").toString(), c.rest);
  }
  // Without "coupon_free_label" a 100 % coupon shows the percentage.
  app::TranslationTables noFree = app::service<app::LocaleModel>().tables();
  // Edits a copy of the tables, so the live model keeps its label.
  for (auto& table : noFree) table.remove(QStringLiteral("coupon_free_label"));
  EXPECT_EQ(app::couponLabel(
                coupon(Json{{"discount_type", "percentage"}, {"discount_amount", 100}}), &noFree),
            "100%\nOFF");

  const QVariantMap spend = app::couponCard(coupon(Json{{"discount_type", "fixed"},
                                                        {"discount_amount", 5},
                                                        {"minimum_order_amount", "29.9"},
                                                        {"end_time", "2027-01-31 16:00:00"}}));
  EXPECT_EQ(spend.value("minSpend").toString(),
            tr("coupon_min_spend_label", {{QStringLiteral("amount"), "CNY29.9"}}));
  // Just "2027-0" is compared: 16:00 on 31 January can already be 1 February in the time zone of
  // the machine, and "2027-01" would then not match.
  EXPECT_TRUE(spend.value("dateLine").toString().contains(QStringLiteral("2027-0")));
  EXPECT_FALSE(spend.value("used").toBool());
  const QVariantMap used = app::couponCard(
      coupon(Json{{"discount_type", "fixed"}, {"used_time", "2026-12-01 10:00:00"}}));
  EXPECT_TRUE(used.value("used").toBool());
  // The translation's text up to its first "{" is the part that does not depend on the date.
  EXPECT_TRUE(
      used.value("dateLine").toString().startsWith(tr("coupon_used_date").section('{', 0, 0)));
  EXPECT_TRUE(app::couponCard(coupon(Json{{"discount_type", "fixed"}}))
                  .value("dateLine")
                  .toString()
                  .isEmpty())
      << "no end time, not used: no date line";
}

TEST_F(CouponCentreTest, TheRoutesOpenTheirTab) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  struct Case {
    const char* route;
    QVariantMap args;
    int tab;
  };
  // The number 1 opens the second tab, while the string "x" and the out-of-range 5 both fall back
  // to the first. "redeem" opens the second tab without a tab argument.
  for (const Case& c : {
           Case{"couponCenter", {}, 0},
           Case{"couponCenter", {{QStringLiteral("tab"), QStringLiteral("x")}}, 0},
           Case{"couponCenter", {{QStringLiteral("tab"), 1}}, 1},
           Case{"couponCenter", {{QStringLiteral("tab"), 5}}, 0},
           Case{"redeem", {{QStringLiteral("code"), QStringLiteral("SCWELCOME003")}}, 1},
       }) {
    SCOPED_TRACE(c.route);
    // Leaves the page between cases, so that the tab seen comes from the route just opened and not
    // from the case before.
    open(QStringLiteral("home"));
    ASSERT_NE(openCentre(QString::fromLatin1(c.route), c.args), nullptr);
    EXPECT_EQ(tabShown(), c.tab);
  }
  EXPECT_EQ(centre()->property("code").toString(), "SCWELCOME003");
}

TEST_F(CouponCentreTest, TheListsLoadOncePerUserUnusedFirst) {
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  // Marks where the request log stands now; the counts below take in what comes after it, without
  // the requests of signing in.
  const qint64 seq = lastSeq();
  app::CouponCentreState* page = openCentre(QStringLiteral("couponCenter"));
  ASSERT_NE(page, nullptr);
  // Both lists have to be in before the requests are counted, or a late one would be missed.
  ASSERT_TRUE(until([&] { return page->coupons().size() == 4 && !page->creditsLoading(); }));
  EXPECT_EQ(requestsTo("/api/v3/user/coupon/get", seq).size(), 1u);
  EXPECT_EQ(requestsTo("/api/v3/store_credit/get", seq).size(), 1u);
  QStringList codes;
  for (const QVariant& card : page->coupons()) codes << card.toMap().value("code").toString();
  EXPECT_EQ(codes, (QStringList{"WELCOME15", "EXTRA3", "SAVE10", "LIMITED"}));
  // Positions 1 and 2 lie on either side of the change from unused to used coupons.
  EXPECT_FALSE(page->coupons().value(1).toMap().value("used").toBool());
  EXPECT_TRUE(page->coupons().value(2).toMap().value("used").toBool());
  settle();
  EXPECT_EQ(shown("couponCard_2")->opacity(), 0.5) << "a used coupon at half opacity";
  EXPECT_EQ(page->creditsCount(), tr("store_credits_count", {{QStringLiteral("count"), "1"}}))
      << "only the usable card counts";
  // Another change of the user state does not load again.
  model.notifyListeners();
  settle();
  // Counted from the same mark, so 1 means that the notification brought no request of its own.
  EXPECT_EQ(requestsTo("/api/v3/user/coupon/get", seq).size(), 1u);
  // The page stays open while the theme changes. Each pass ends on the first tab, so the next
  // "coupons_tab" picture shows the right one.
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    settle();
    save(QStringLiteral("coupons_tab_") + QString::fromLatin1(brand));
    ASSERT_TRUE(click("couponTab_1"));
    settle();
    save(QStringLiteral("store_credit_tab_") + QString::fromLatin1(brand));
    ASSERT_TRUE(click("couponTab_0"));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // Signing out elsewhere asks for an account.
  awaitDone(model.signOut());
  EXPECT_TRUE(until([&] { return app::accountPromptOpen(); }));
}

TEST_F(CouponCentreTest, AUserWithoutCouponsSeesTheEmptyText) {
  // The account has to exist on the backend before signedIn() uses its name.
  accountsControl("add",
                  Json{{"name", "nocoupons"}, {"password", "secret-123"}, {"plan_end", 86400}});
  signedIn("nocoupons", "secret-123");
  ASSERT_NE(loadRoot(), nullptr);
  app::CouponCentreState* page = openCentre(QStringLiteral("couponCenter"));
  ASSERT_NE(page, nullptr);
  // An empty list during loading is not yet an answer, so the loading flag must be down and the
  // text visible at the same check.
  ASSERT_TRUE(until([&] { return !page->couponsLoading() && shown("couponsEmpty") != nullptr; }));
  EXPECT_EQ(textOf("couponsEmpty"), tr("coupons_empty_msg"));
}

TEST_F(CouponCentreTest, TheStoreCreditTabHoldsTheRedeemFormAndTheCards) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::CouponCentreState* page =
      openCentre(QStringLiteral("redeem"), {{QStringLiteral("code"), QStringLiteral("SCGIFT42")}});
  ASSERT_NE(page, nullptr);
  // The second tile is there once both cards have arrived, so their order can be checked below
  // without another wait.
  ASSERT_TRUE(until([&] { return shown("storeCreditTile_1") != nullptr; }));
  EXPECT_EQ(shown("couponCentreRedeemForm")->property("initialCode").toString(), "SCGIFT42");
  QQuickItem* field = shown(QStringLiteral("redeemCodeField"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->property("text").toString(), "SCGIFT42") << "the route's code in the field";
  // The usable card first, then the used one.
  EXPECT_EQ(shown("storeCreditTile_0")->property("credit").value<app::StoreCredit>().number,
            "SCDEMOGIFT01");
  EXPECT_EQ(shown("storeCreditTile_1")->property("credit").value<app::StoreCredit>().number,
            "SCDEMOUSED02");
  EXPECT_EQ(shown("storeCreditEmpty"), nullptr);

  // Typing a code, then the coupons tab: the field lets the keyboard go.
  ASSERT_TRUE(click("redeemCodeField"));
  ASSERT_TRUE(until([&] { return harness->window().activeFocusItem() != nullptr; }));
  // The focus sits on an item inside the field, not on the field, for which isAncestorOf() would
  // be false. The pointer is kept to check the same item's focus after the tab changes.
  QQuickItem* typing = harness->window().activeFocusItem();
  ASSERT_TRUE(field->isAncestorOf(typing)) << "the click gave the field the keyboard";
  ASSERT_TRUE(click("couponTab_0"));
  EXPECT_FALSE(typing->hasActiveFocus());
  EXPECT_EQ(tabShown(), 0);
  // A change of the user state (the status refresh after a redemption) leaves the tab chosen.
  app::appUserModel().notifyListeners();
  settle();
  EXPECT_EQ(tabShown(), 0) << "not back to the route's tab";
  // Back on the store-credit tab the field waits for a click instead of taking the keys again.
  ASSERT_TRUE(click("couponTab_1"));
  EXPECT_FALSE(typing->hasActiveFocus());
}

TEST_F(CouponCentreTest, UseAppliesTheCouponInTheStore) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::CouponCentreState* page = openCentre(QStringLiteral("couponCenter"));
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(until([&] { return shown("couponCard_0") != nullptr; }));
  settle();
  ASSERT_TRUE(click("couponUse"));
  // The page has to exist before its state is read; the code may come into the field later, so it
  // gets a wait of its own.
  ASSERT_TRUE(until([&] { return storePage() != nullptr; }));
  ASSERT_TRUE(until([&] { return storePage()->couponCode() == "WELCOME15"; }))
      << "the code is in the field once the notice is done";
  EXPECT_TRUE(storePage()->couponPending()) << "no plan chosen yet: nothing to validate";
  ASSERT_TRUE(until([&] { return shown("regularPlanCardTap_1") != nullptr; }));
  // Choosing a plan is what starts the validation of the held code, and the 15000 ms give the
  // answer time to arrive.
  ASSERT_TRUE(click("regularPlanCardTap_1"));
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }, 15000)) << "the first plan validates";
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            tr("coupon_applied_congratulations_title"));
  EXPECT_EQ(storePage()->couponCode(), "WELCOME15");
  // The field held the code before the validation too; the list of applied codes shows that it was
  // accepted.
  EXPECT_EQ(storePage()->appliedCodes(), QStringList{"WELCOME15"});
}

}  // namespace

// Coupons on the store page over the development backend: the key (the code as typed, the
// devices, the plan), a device change while a validation waits re-validates, every refusal's
// text with the minimum placeholder, validation answers that are failures, the congratulations
// for the route's coupon (15.5 %, 4320 and 2000 minutes), the totals and days with a discount,
// the account prompt, and an order that carries the code and uses it up when paid.

#include "plans_view_world.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/core/models/prices.h"
#include "app/core/prod_log.h"
#include "app/plans/coupon_validation.h"

#include "orders.h"

#include <gtest/gtest.h>

namespace {

// Drives the store page and the validation call against a local backend that the test can steer. A
// test signs in, loads the root page and opens the store, then types a code and waits until the
// page state is no longer busy before reading its field, prices and applied codes. What went over
// the wire is read back from the host's request list by sequence number, so lastSeq() has to be
// taken before the action under test. Where a reply must have a given content, it is queued ahead
// of the request and takes the place of the backend's own answer.
QString tr(const char* key, const app::Placeholders& params = {}) {
  app::LocaleModel::Lookup lookup;
  lookup.params = params;
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key), lookup);
}

class CouponsTest : public planstest::PlansViewWorld {
 protected:
  // The store opened on a plan, signed in as the demo account unless told otherwise.
  app::StorePageState* openStore(const QVariantMap& args) {
    open(QStringLiteral("store"), args);
    // A timeout only records a failure here and the method still returns, possibly with null. That
    // is why callers check the result with ASSERT_NE before they use it.
    EXPECT_TRUE(until([&] { return storePage() && storePage()->selectedPlan(); }));
    return storePage();
  }
  // Works on the page state, not on the text field and button. The assertion inside is fatal for
  // this helper only: on a timeout the calling test goes on with its next line.
  void validate(app::StorePageState& page, const QString& code) {
    page.editCouponCode(code);
    page.validateCoupon();
    ASSERT_TRUE(until([&] { return !page.busy(); }));
  }
  // Counts requests made after seq; passing 0 covers the whole run of the test.
  Json validationsSince(qint64 seq) { return requestsTo("/api/v3/coupons/validate", seq); }
  // Needs a signed-in user, since the user record is dereferenced without a check.
  QString token() { return app::appUserModel().user()->token; }
  // The failure text of a validation request whose answer is `data`.
  QString refusalText(Json data) {
    // The answer is queued for whatever request comes next, so nothing else may be sent between
    // this line and the validation. The plan and code below are only filler, because the queued
    // data decides the outcome.
    answerNextWith(std::move(data));
    try {
      await(app::requestCouponValidation(token(), Json{{"pid", "vip-30"},
                                                       {"currency", nullptr},
                                                       {"link", "0"},
                                                       {"coupons", Json::array({"X"})}}));
    } catch (const std::exception&) {
      // A failure that has no message becomes the empty string, which stays distinct from the
      // marker returned below when nothing was thrown.
      return app::failureMessage(std::current_exception()).value_or(QString());
    }
    return QStringLiteral("(no failure)");
  }
};

TEST_F(CouponsTest, EveryRefusalHasItsTextAndTheMinimumItsAmount) {
  signedIn();
  struct Case {
    const char* reason;
    QString text;
  };
  // Expected texts go through the same translation lookup as the page's, so the table holds for
  // whichever language is active. The last two rows cover the fallback: an unknown reason and an
  // empty one both end at the general invalid-coupon text.
  for (const Case& c : {
           Case{"inactive coupon", tr("inactive_coupon")},
           Case{"not yet valid coupon", tr("not_yet_valid_coupon")},
           Case{"coupon usage limit reached", tr("usage_limit_reached_coupon")},
           Case{"user usage limit reached", tr("usage_limit_reached_user")},
           Case{"not first time buyer", tr("not_first_time_buyer_coupon")},
           Case{"not paid user", tr("not_paid_user_coupon")},
           Case{"not found pid", tr("plan_not_found")},
           Case{"something else", tr("invalid_coupon")},
           Case{"", tr("invalid_coupon")},
       }) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(refusalText(Json{{"status", "fail"}, {"reason", c.reason}}), c.text);
  }
  // The minimum comes in whole units and keeps its fraction; without it the placeholder is empty.
  const Json minimum{
      {"status", "fail"},
      {"reason", "below minimum order amount"},
      {"invalid_coupons", Json::array({Json{{"minimum_order_amount", {{"rmb", 30}}}}})}};
  // The colon and blank belong to the placeholder's value, not to the translated sentence. When
  // the minimum is absent the value is empty, and no stray colon is left behind.
  EXPECT_EQ(refusalText(minimum),
            tr("minimum_amount_required_coupon", {{QStringLiteral("amount"), ": CNY30"}}));
  Json fraction = minimum;
  // The amount is a text this time and a number above, so both forms are covered. It is in whole
  // units: "9.5" shows as CNY9.5, unlike the discount amounts further down, which are in
  // hundredths.
  fraction["invalid_coupons"][0]["minimum_order_amount"]["rmb"] = "9.5";
  EXPECT_EQ(refusalText(fraction),
            tr("minimum_amount_required_coupon", {{QStringLiteral("amount"), ": CNY9.5"}}));
  EXPECT_EQ(refusalText(Json{{"status", "fail"}, {"reason", "below minimum order amount"}}),
            tr("minimum_amount_required_coupon", {{QStringLiteral("amount"), ""}}));

  // The backend's own refusals reach the same texts.
  const Json later = Json{
      {"pid", "vip-30"}, {"currency", nullptr}, {"link", "0"}, {"coupons", Json::array({"LATER"})}};
  // Nothing is queued for this call, so the development backend judges the code itself and its
  // refusal has to surface as an exception.
  EXPECT_THROW(await(app::requestCouponValidation(token(), later)), std::exception);

  // "data" maps with "status" "ok" that are failures.
  const app::CouponKey key{QStringLiteral("C"), 1, QStringLiteral("p")};
  // A status of "ok" does not settle the matter: this answer names no error and its list of
  // invalid coupons is empty, yet the result must not count as a valid coupon.
  const auto invalid = app::CouponValidation::fromData(
      Json{{"status", "ok"}, {"invalid_coupons", Json::array()}}, key);
  EXPECT_FALSE(invalid.ok);
  EXPECT_FALSE(invalid.error);
  const auto error =
      app::CouponValidation::fromData(Json{{"status", "ok"}, {"error", "expired"}}, key);
  EXPECT_FALSE(error.ok);
  EXPECT_EQ(error.error, "expired");
  // The numbers fit together: 2990 less 463 is 2527, and 43200 minutes (30 days) plus 2000 is
  // 45200. Fractions are cut, not rounded: "2000.9" gives 2000 minutes, and 45200 / 1440 = 31.4
  // gives 31 days.
  const auto good = app::CouponValidation::fromData(Json{{"status", "ok"},
                                                         {"extra_time", "2000.9"},
                                                         {"final_time", 45200},
                                                         {"discount_amounts", {{"rmb", "463"}}},
                                                         {"final_prices", {{"rmb", 2527}}}},
                                                    key);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.extraTime, 2000);
  EXPECT_EQ(good.finalDays(), 31);
  EXPECT_EQ(good.discount(), 463) << "hundredths, as a number or a text";
  EXPECT_EQ(good.discount(QStringLiteral("CNY")), 463) << "\"cny\" in any case is \"rmb\"";
  EXPECT_TRUE(good.hasPriceDiscount());
  EXPECT_EQ(good.finalPrice(), 2527);
}

TEST_F(CouponsTest, AValidationBelongsToItsCodeDevicesAndPlan) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::StorePageState* page = openStore({{QStringLiteral("pid"), QStringLiteral("vip-30")}});
  ASSERT_NE(page, nullptr);

  // The empty code.
  validate(*page, QString());
  EXPECT_TRUE(page->couponField().value("error").toBool());
  EXPECT_EQ(page->couponField().value("errorText").toString(), tr("required_field_empty"));

  // A trailing blank is sent and keyed as typed; the server's answer decides.
  qint64 seq = lastSeq();
  // The blank has to survive the whole way: in the request, in the key of the stored validation
  // and in the codes that go with an order. Trimming it at one of these places would make the key
  // differ from what was asked.
  validate(*page, QStringLiteral("WELCOME15 "));
  Json sent = validationsSince(seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["coupons"], Json::array({"WELCOME15 "}));
  EXPECT_EQ(sent[0]["params"]["pid"], "vip-30");
  EXPECT_EQ(sent[0]["params"]["link"], "0");
  ASSERT_TRUE(page->currentValidation());
  EXPECT_EQ(page->currentValidation()->key.codes, "WELCOME15 ");
  EXPECT_EQ(page->appliedCodes(), QStringList{"WELCOME15 "});
  // 15.5 % of 29.90, rounded once by the backend.
  EXPECT_EQ(page->payableAmount(), 2527);
  page->toggleCouponField();
  settle();
  EXPECT_EQ(textOf("checkoutFinalTotal"), "CNY25.27");
  EXPECT_EQ(textOf("checkoutTotal"), "CNY29.9") << "struck beside it at 420 points";
  // The limit is inclusive: at 390 the base total is still shown, one point less and it is gone.
  EXPECT_TRUE(page->showsBaseTotal(390));
  EXPECT_FALSE(page->showsBaseTotal(389));
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    // The new theme has to settle before the picture is saved, or the image could still show the
    // previous brand.
    settle();
    save(QStringLiteral("store_coupon_") + QString::fromLatin1(brand));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // A device change while the answer waits 3 s: that answer is dropped and the new count asked.
  host(hub(0))->setDelayMs(3000);
  seq = lastSeq();
  // The count starts at 3, and "link" is the number of devices above that: 4 devices send "1" and
  // 5 send "2".
  page->changeDevices(1);
  ASSERT_TRUE(page->busy());
  EXPECT_FALSE(page->currentValidation()) << "no discount for the new count yet";
  // Until an answer for the new count arrives, the payable amount is the plain price for 4
  // devices. Keeping the old discount would show a total that was never validated.
  EXPECT_EQ(page->payableAmount(), app::priceForDevices(*page->selectedPlan(), 4));
  page->changeDevices(1);
  // Lifting the delay lets the repeated request be answered quickly, while the long timeout leaves
  // room for the 3 s of the first one.
  host(hub(0))->setDelayMs(0);
  ASSERT_TRUE(until([&] { return !page->busy(); }, 20000));
  sent = validationsSince(seq);
  // Exactly two: the change made while busy sends nothing at once, and the repeat carries the
  // count as it stands when it is sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["link"], "1");
  EXPECT_EQ(sent[1]["params"]["link"], "2") << "asked again for the count of the moment";
  ASSERT_TRUE(page->currentValidation());
  EXPECT_EQ(page->currentValidation()->key.devices, 5);

  // Another plan where the coupon is refused: the error shows and no code goes with the order.
  seq = lastSeq();
  page->selectPlan(app::planCatalogue().regularPlans().first());
  page->editCouponCode(QStringLiteral("FREE100"));
  page->validateCoupon();
  ASSERT_TRUE(until([&] { return !page->busy(); }));
  EXPECT_TRUE(page->couponField().value("error").toBool());
  // The refused code is still in the field, so the codes for an order must come from an accepted
  // validation and not from the typed text.
  EXPECT_TRUE(page->appliedCodes().isEmpty());
  // An edit clears the error at the first change.
  page->editCouponCode(QStringLiteral("FREE10"));
  EXPECT_FALSE(page->couponField().value("error").toBool());
  // A failure without a text keeps the previous text.
  page->applyValidation(app::CouponValidation::failure(std::nullopt, page->couponKey()));
  page->applyValidation(app::CouponValidation::failure(std::nullopt, page->couponKey()));
  EXPECT_EQ(page->couponField().value("errorText").toString(), QString());
  page->applyValidation(
      app::CouponValidation::failure(QStringLiteral("expired"), page->couponKey()));
  page->applyValidation(app::CouponValidation::failure(std::nullopt, page->couponKey()));
  EXPECT_EQ(page->couponField().value("errorText").toString(), "expired");
  page->clearCoupon();
  EXPECT_FALSE(page->couponField().value("open").toBool());
  EXPECT_TRUE(page->couponCode().isEmpty());
}

TEST_F(CouponsTest, TheRoutesCouponIsCongratulatedWithItsAmountAndDays) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  struct Case {
    const char* code;
    const char* pid;
    QString line;
  };
  // The 15.5 % shows as a whole 15, and the remaining price as 8.5 on a scale of ten. Extra
  // minutes become whole days: 4320 / 1440 = 3, and 2000 / 1440 = 1.39 gives 1. BONUS2000 also
  // lowers the price, hence its own sentence.
  for (const Case& c : {
           Case{"WELCOME15", "vip-30",
                tr("coupon_applied_percentage_msg", {{QStringLiteral("percentage_off"), "15"},
                                                     {QStringLiteral("remaining_price"), "8.5"}})},
           Case{"EXTRA3", "vip-30",
                tr("coupon_applied_extra_days_msg",
                   {{QStringLiteral("days"), "3"}, {QStringLiteral("day_unit"), tr("day_unit")}})},
           Case{"BONUS2000", "vip-30",
                tr("coupon_applied_extra_days_discounted_msg",
                   {{QStringLiteral("days"), "1"}, {QStringLiteral("day_unit"), tr("day_unit")}})},
       }) {
    SCOPED_TRACE(c.code);
    // Each round starts from the home page, so that the store is opened with the code of this
    // round.
    open(QStringLiteral("home"));
    app::StorePageState* page =
        openStore({{QStringLiteral("pid"), QString::fromLatin1(c.pid)},
                   {QStringLiteral("coupon"), QString::fromLatin1(c.code)}});
    ASSERT_NE(page, nullptr);
    // Nothing here calls validateCoupon(): the route's coupon argument alone starts the
    // validation, and the dialog is the sign that it was accepted.
    ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
    const QVariantMap dialog = topDialog()->pageProperties();
    EXPECT_EQ(dialog.value("title").toString(), tr("coupon_applied_congratulations_title"));
    EXPECT_EQ(dialog.value("message").toString(),
              tr("coupon_applied_msg", {{QStringLiteral("code"), QString::fromLatin1(c.code)}}));
    // Only the presence of the line is checked, since the list may hold others; on a failure the
    // whole list is printed.
    EXPECT_TRUE(dialog.value("extraMessages").toStringList().contains(c.line))
        << dialog.value("extraMessages").toStringList().join(" | ").toStdString();
    if (QLatin1String(c.code) == "EXTRA3") {
      save("store_coupon_congratulations");
      // 30 days of the plan plus the 3 of the coupon; the base stays at 30 so that both can be
      // shown.
      EXPECT_EQ(page->panel().value("finalDays").toString(), "33");
      EXPECT_EQ(page->panel().value("baseDays").toString(), "30");
    }
    // A dialog left open would satisfy the next round's wait at once, and would break the check
    // after the loop that no dialog is shown.
    app::service<app::AppRouter>().closeAllDialogs();
    settle();
  }
  // A code typed by the user is applied silently.
  app::StorePageState* page = storePage();
  validate(*page, QStringLiteral("WELCOME15"));
  EXPECT_TRUE(page->couponField().value("applied").toBool());
  EXPECT_EQ(topDialog(), nullptr);
}

TEST_F(CouponsTest, ASignedOutUserIsAskedForAnAccount) {
  // Called in place of signedIn(), so the store opens without a login token.
  users();
  ASSERT_NE(loadRoot(), nullptr);
  app::StorePageState* page = openStore({{QStringLiteral("pid"), QStringLiteral("vip-30")},
                                         {QStringLiteral("coupon"), QStringLiteral("WELCOME15")}});
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(until([&] { return app::accountPromptOpen(); }));
  // Read after the prompt has opened, when the route's coupon has already been handled: the page
  // asks for an account instead of sending a validation without a token.
  EXPECT_TRUE(validationsSince(0).empty());
}

TEST_F(CouponsTest, AnOrderCarriesItsCodeAndPaidUsesItUp) {
  // The loggers have to exist before the steps below, because the end of the test reads what those
  // steps wrote.
  app::service<app::ProdLog>().createLoggers(appDataDir());
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::StorePageState* page = openStore({{QStringLiteral("pid"), QStringLiteral("vip-30")}});
  ASSERT_NE(page, nullptr);
  validate(*page, QStringLiteral("WELCOME15"));
  // Taken after the validation, so that only the payment request that follows is counted.
  const qint64 seq = lastSeq();
  ASSERT_TRUE(click("checkoutButton"));
  ASSERT_TRUE(until([&] { return shown("methodTile_creditcard") != nullptr; }));
  ASSERT_TRUE(click("methodTile_creditcard"));
  ASSERT_TRUE(click("methodPickerPay"));
  ASSERT_TRUE(until([&] { return shown("paymentPendingPage") != nullptr; }));
  const Json sent = requestsTo("/api/v3/pay", seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["coupons"], Json::array({"WELCOME15"}));
  EXPECT_EQ(events("begin_checkout").first()["coupon"], "WELCOME15");
  // The order's id is the last path segment of the opened address, without the query: an address
  // ending in "/abc?k=1" gives "abc".
  devstack::Order* order = stack->state().accounts.findOrder(
      opened.first().section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0));
  ASSERT_NE(order, nullptr);
  // Payment is set directly in the backend's state, with no payment provider involved. The client
  // learns of the used coupon only through the reload below.
  devstack::markPaid(stack->state(), *order);
  EXPECT_EQ(order->rmb, 2527) << "the backend's price with the coupon";
  await(model.loadUserCoupons());
  bool used = false;
  for (const app::Coupon& c : model.usedCoupons()) used = used || c.code == "WELCOME15";
  EXPECT_TRUE(used);
  // The code must also have left the unused list; being in both would offer a spent coupon again.
  for (const app::Coupon& c : model.unusedCoupons()) EXPECT_NE(c.code, "WELCOME15");
  // Neither the login token nor the order's address reaches logs.txt.
  ASSERT_TRUE(until([&] { return lines().contains(QStringLiteral("nav paymentStatus")); }, 20000));
  for (const QString& line : lines()) {
    EXPECT_FALSE(line.contains(model.user()->token)) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("?k="))) << line.toStdString();
  }
}

}  // namespace

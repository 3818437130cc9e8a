// The plan upgrade as the user sees it, over the development backend: the default target, the
// route's devices and the stepper, quotes that belong to their choice (fixed, dynamic, without
// a price, failed and retried), the minimum amount, the order with the target's pid and
// "upgrading_from_oid" to the pending page and its payment, a paying upgrade that opens the
// pending page at once and is cancelled there, and the views of an ended or missing order.

#include "plans_view_world.h"

#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/plans/plan_upgrade_page.h"

#include "orders.h"

#include <gtest/gtest.h>

namespace {

// Expected texts come from the app's own locale model, so the checks don't depend on the wording
// or the language.
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

// Builds a catalogue entry through the same parser as the store. The price goes in as JSON text
// inside the entry, hence the dump. Times are in minutes and rmb in hundredths, so 7990 is 79.90.
app::Plan plan(const char* pid, const char* type, qint64 time, qint64 timeDisplay, qint64 rmb) {
  const Json price{{"rmb", rmb}, {"time_display", timeDisplay}};
  return app::Plan::fromJson(Json{{"id", pid},
                                  {"pid", pid},
                                  {"type", type},
                                  {"time", time},
                                  {"link", 1},
                                  {"price", price.dump()}});
}

// Works on the real page in a loaded window: tests click items by name and read the page state
// behind them.
class PlanUpgradeTest : public planstest::PlansViewWorld {
 protected:
  // Finds the page by name and returns null when it isn't shown, so the same call also proves that
  // the page has gone. Fetch the pointer again after a navigation.
  app::PlanUpgradePageState* upgradePage() {
    QQuickItem* page = shown(QStringLiteral("planUpgradePage"));
    return page ? page->property("pageState").value<app::PlanUpgradePageState*>() : nullptr;
  }
  // Opens the upgrade page and waits until it has settled on its view.
  app::PlanUpgradePageState* openUpgrade(const QVariantMap& args = {}) {
    open(QStringLiteral("planUpgrade"), args);
    // Settled means that no request runs and the page has either chosen a target or found that it
    // can't upgrade. The first part alone could hold before the plans are there. A timeout is
    // recorded without stopping, so callers check the pointer for null.
    EXPECT_TRUE(until([&] {
      return upgradePage() && !upgradePage()->busy() &&
             (upgradePage()->selectedPlan() || !upgradePage()->upgradeable());
    }));
    settle();
    return upgradePage();
  }
  // Holds the raw requests, so tests can check both how many quotes were asked and with which
  // parameters.
  Json quotesSince(qint64 seq) { return requestsTo("/api/v3/pay/discount", seq); }
  // Needs a signed-in user with an order, as neither step is checked. The result is a copy and
  // keeps naming the old order after a later refresh.
  QString currentOid() { return *app::appUserModel().user()->oid; }
};

TEST_F(PlanUpgradeTest, TheDefaultTargetFollowsTheTable) {
  // Minutes in a day, the unit of the plan times.
  const int day = 1440;
  struct Case {
    const char* name;
    QList<app::Plan> options;
    std::optional<QString> current;
    QString expected;
  };
  // Unsorted on purpose. The list starts with v90, yet the cases that take the first plan expect
  // v365, because the choice is made after sorting, longest first.
  const QList<app::Plan> vip3 = {plan("v90", "vip", 90 * day, 90 * day, 7990),
                                 plan("v365", "vip", 365 * day, 365 * day, 29900),
                                 plan("v180", "vip", 180 * day, 180 * day, 15000)};
  // Holds a VIP plan exactly as long as r30, which must win over the longer ones.
  const QList<app::Plan> withRegular = {plan("v365", "vip", 365 * day, 365 * day, 29900),
                                        plan("v30", "vip", 30 * day, 30 * day, 2990),
                                        plan("v90", "vip", 90 * day, 90 * day, 7990),
                                        plan("r30", "regular", 30 * day, 30 * day, 1990)};
  // The same without v30: nothing matches thirty days, so the next length up, v90, is expected and
  // not the first entry.
  const QList<app::Plan> longer = {plan("v365", "vip", 365 * day, 365 * day, 29900),
                                   plan("v90", "vip", 90 * day, 90 * day, 7990),
                                   plan("r30", "regular", 30 * day, 30 * day, 1990)};
  for (const Case& c : {
           Case{"a VIP plan takes the next larger", vip3, QStringLiteral("v90"), "v180"},
           Case{"the top VIP plan itself", vip3, QStringLiteral("v365"), "v365"},
           Case{"no current plan: the first", vip3, std::nullopt, "v365"},
           Case{"an unknown plan: the first", vip3, QStringLiteral("x"), "v365"},
           Case{"regular: the VIP plan of its length", withRegular, QStringLiteral("r30"), "v30"},
           Case{"regular: the shortest longer VIP plan", longer, QStringLiteral("r30"), "v90"},
       }) {
    SCOPED_TRACE(c.name);
    // A copy of its own, because the function reorders the list it is given and the case is const.
    QList<app::Plan> options = c.options;
    const auto chosen = app::defaultUpgradePlan(options, c.current);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->pid, c.expected);
    EXPECT_TRUE(options.first().isVip()) << "sorted in place, VIP first";
  }
  // A named list, since the function takes one it can modify. With nothing to choose from there is
  // no target, even if a current plan is given.
  QList<app::Plan> none;
  EXPECT_FALSE(app::defaultUpgradePlan(none, QStringLiteral("v90")));
}

TEST_F(PlanUpgradeTest, TheMinimumIsHundredthsWithADefault) {
  app::RemoteConfig& remote = app::service<app::RemoteConfig>();
  // A missing key and a text that isn't a number both lead to the default of 1000.
  for (const auto& [text, expected] : {std::pair{"", 1000}, std::pair{"abc", 1000},
                                       std::pair{"1500", 1500}, std::pair{"999.6", 1000}}) {
    SCOPED_TRACE(text);
    // The empty text stands for a key that isn't there, so it is removed and not stored as empty.
    if (*text)
      remote.keyMap[QStringLiteral("plan_upgrade_min_amount")] = QString::fromLatin1(text);
    else
      remote.keyMap.remove(QStringLiteral("plan_upgrade_min_amount"));
    EXPECT_EQ(app::minUpgradeAmount(), expected);
  }
  // Hundredths become a decimal text with at least one decimal: 1050 gives 10.5 and 1005 needs
  // both places, 10.05.
  EXPECT_EQ(app::minUpgradeAmountText(1000), "10.0");
  EXPECT_EQ(app::minUpgradeAmountText(1050), "10.5");
  EXPECT_EQ(app::minUpgradeAmountText(1005), "10.05");
}

TEST_F(PlanUpgradeTest, AnUpgradeOrderCarriesTheTargetsPidToThePendingPageAndIsPaid) {
  app::AppUserModel& model = signedIn();
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  ASSERT_NE(loadRoot(), nullptr);
  const QString from = currentOid();
  // Taken before the page opens, so the quote asked while opening is counted.
  const qint64 seq = lastSeq();
  app::PlanUpgradePageState* page = openUpgrade();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->upgradeable());
  // VIP 30 days moves up to VIP 90 days, whose entry id ("7") is not its pid.
  ASSERT_EQ(page->selectedPlan()->pid, "vip-90");
  EXPECT_EQ(page->selectedPlan()->id, "7");
  EXPECT_EQ(page->deviceCount(), 3);
  Json quotes = quotesSince(seq);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0]["params"]["pid"], "vip-90");
  // The quote names the whole number of devices, here the three the page starts with, as text.
  EXPECT_EQ(quotes[0]["params"]["link"], "3");
  EXPECT_EQ(quotes[0]["params"]["upgrading_from_oid"], app::toStd(from));
  ASSERT_TRUE(page->amountToPay());
  EXPECT_TRUE(page->dynamicQuote());
  EXPECT_NE(textOf("upgradeTradeIn").indexOf(QStringLiteral("CNY")), -1);
  // Saves a picture of the page in each brand, with a settle so that the new theme is drawn first.
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    settle();
    save(QStringLiteral("upgrade_") + QString::fromLatin1(brand));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // A dynamic quote is asked again for every change.
  const qint64 beforePlus = lastSeq();
  ASSERT_TRUE(click("upgradeDevicesPlus"));
  // The new amount belongs to four devices and may be read once the quote has come back.
  ASSERT_TRUE(until([&] { return !page->busy(); }));
  quotes = quotesSince(beforePlus);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0]["params"]["link"], "4");
  // Read now, because the pending page takes this page's place before the amount is compared with
  // the order.
  const qint64 toPay = *page->amountToPay();

  const qint64 beforePay = lastSeq();
  ASSERT_TRUE(click("upgradeButton"));
  // The button doesn't order by itself: it opens the method picker, and the order goes out with
  // the picker's own pay button.
  ASSERT_TRUE(until([&] { return shown("methodTile_creditcard") != nullptr; }));
  ASSERT_TRUE(click("methodTile_creditcard"));
  ASSERT_TRUE(click("methodPickerPay"));
  ASSERT_TRUE(until([&] { return shown("paymentPendingPage") != nullptr; }));
  EXPECT_EQ(upgradePage(), nullptr) << "the pending page took the upgrade page's place";
  const Json sent = requestsTo("/api/v3/pay", beforePay);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["pid"], "vip-90") << "the pid, never the entry's id";
  EXPECT_EQ(sent[0]["params"]["upgrading_from_oid"], app::toStd(from));
  // The quote for this choice said 4, but the order carries 1, the device added to the starting
  // three. The two requests count differently under the same name.
  EXPECT_EQ(sent[0]["params"]["link"], "1");
  EXPECT_NE(shown("cancelUpgradeButton"), nullptr) << "the pending page knows the old order";
  ASSERT_EQ(opened.size(), 1);
  // The order id is the last path segment of the opened payment address without its query: from
  // pay/17?x=1 it takes 17.
  devstack::Order* order = stack->state().accounts.findOrder(
      opened.first().section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0));
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->upgradingFrom, from);
  devstack::markPaid(stack->state(), *order);
  EXPECT_EQ(order->rmb, toPay) << "the backend charges its own quote";
  // Given a long limit, since the pending page learns of the payment at its next poll and not when
  // it is marked.
  ASSERT_TRUE(until([&] { return shown("paymentResultPage") != nullptr; }, 20000));
  // The user model still holds the earlier status, so it is refreshed before its current order is
  // compared.
  await(model.refreshStatus());
  EXPECT_EQ(*model.user()->oid, order->oid) << "paid, the new order is current";
  EXPECT_EQ(stack->state().accounts.findOrder(from)->state, "disable");
}

TEST_F(PlanUpgradeTest, TheRoutesDevicesAndTheStepperStayInTheirRange) {
  // Added to the existing catalogue, not put in its place, so the plan the user owns is still
  // there. With two devices of its own, vip-60 has a lower bound that differs from the usual
  // three.
  auto plans = stack->state().accounts.plans();
  plans.push_back(devstack::CataloguePlan::fromSetting(Json{{"pid", "vip-60"},
                                                            {"name", "VIP 60"},
                                                            {"type", "vip"},
                                                            {"rmb", 5000},
                                                            {"time", 86400},
                                                            {"flow", -1},
                                                            {"link", 2}}));
  stack->state().accounts.setPlans(plans);
  app::AppUserModel& model = signedIn();
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  ASSERT_NE(loadRoot(), nullptr);
  // Both ends of the range: 50 is cut to 22, which is the plan's 2 plus 20 extra, and 1 is raised
  // to the plan's own 2.
  for (const auto& [devices, count] : {std::pair{50, 22}, std::pair{1, 2}}) {
    SCOPED_TRACE(devices);
    // Drops the loaded plans, so each opening fetches the catalogue that now has vip-60.
    app::planCatalogue().reset();
    app::PlanUpgradePageState* page = openUpgrade(
        {{QStringLiteral("pid"), QStringLiteral("vip-60")}, {QStringLiteral("devices"), devices}});
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->selectedPlan()->pid, "vip-60");
    EXPECT_EQ(page->deviceCount(), count);
  }
  app::PlanUpgradePageState& page = *upgradePage();
  // The last case left the count at 2, the lower bound.
  EXPECT_FALSE(page.checkout().value("canDecrease").toBool()) << "not below the plan's devices";
  // Twenty steps lead from 2 to 22 and the remaining five must change nothing. Waiting after each
  // step keeps quotes from overlapping.
  for (int i = 0; i < 25; ++i) {
    page.changeDevices(1);
    ASSERT_TRUE(until([&] { return !page.busy(); }));
  }
  EXPECT_EQ(page.deviceCount(), 22) << "link + max_extra_devices at most";
  EXPECT_FALSE(page.checkout().value("canIncrease").toBool());
}

TEST_F(PlanUpgradeTest, AQuoteBelongsToItsChoice) {
  app::AppUserModel& model = signedIn();
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  ASSERT_NE(loadRoot(), nullptr);
  // Set before the page opens, so that its first quote is already a fixed one.
  stack->state().store.quoteDynamic = "false";
  app::PlanUpgradePageState* page = openUpgrade();
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->dynamicQuote());
  const qint64 three = *page->amountToPay();

  // A fixed quote is asked again for a choice it was not made for, not for one it was.
  qint64 seq = lastSeq();
  page->changeDevices(1);
  // Checked straight after the change, without waiting: the old amount has to go at once, or the
  // user could order at a price made for three devices.
  EXPECT_FALSE(page->amountToPay()) << "no stale amount while the new quote runs";
  EXPECT_FALSE(page->checkout().value("canUpgrade").toBool());
  ASSERT_TRUE(until([&] { return !page->busy(); }));
  EXPECT_EQ(quotesSince(seq).size(), 1u);
  EXPECT_GT(*page->amountToPay(), three);
  seq = lastSeq();
  // Back to the choice the first quote was made for. Its amount is there again without a wait,
  // since the page keeps fixed quotes by choice.
  page->changeDevices(-1);
  EXPECT_TRUE(quotesSince(seq).empty());
  EXPECT_EQ(*page->amountToPay(), three);
  page->selectOption(0);
  ASSERT_TRUE(until([&] { return !page->busy(); }));
  // The sequence number dates from before the step back, which asked nothing, so the one request
  // belongs to the new plan.
  EXPECT_EQ(quotesSince(seq).size(), 1u) << "another plan";

  // Below the minimum the upgrade is off and the minimum is named.
  const QString pid = page->selectedPlan()->pid.value_or(QString());
  page->applyQuote(Json{{"status", "ok"},
                        {"discount", {{"rmb", 100}}},
                        {"price", {{"rmb", 999}}},
                        {"dynamic", "false"}},
                   pid, page->deviceCount());
  // 999 is one hundredth below the default minimum of 1000, and the message names that minimum as
  // 10.0.
  EXPECT_FALSE(page->amountEnough());
  EXPECT_FALSE(page->checkout().value("canUpgrade").toBool());
  EXPECT_TRUE(page->checkout().value("minMsg").toString().contains(QStringLiteral("10.0")));
  page->applyQuote(Json{{"status", "ok"},
                        {"discount", {{"rmb", 100}}},
                        {"price", {{"rmb", 1000}}},
                        {"dynamic", "false"}},
                   pid, page->deviceCount());
  // Exactly the minimum is enough.
  EXPECT_TRUE(page->amountEnough());

  // Without price maps: the trade-in is "not applicable" and the amount follows locally.
  page->applyQuote(Json{{"status", "ok"}}, pid, page->deviceCount());
  // A missing trade-in stays distinct from one of zero: the page says it doesn't apply, and the
  // full new total is due.
  EXPECT_FALSE(page->tradeInAmount());
  EXPECT_TRUE(page->current().value("tradeIn").toString().contains(tr("not_applicable")));
  EXPECT_EQ(*page->amountToPay(), page->newTotal());
  seq = lastSeq();
  // The total is worked out from the plan and the device count, so it follows the stepper without
  // a request.
  page->changeDevices(1);
  EXPECT_TRUE(quotesSince(seq).empty()) << "a local amount needs no quote";
  EXPECT_EQ(*page->amountToPay(), page->newTotal());
  // With a discount but no price, the page subtracts it from its own total. The device count is
  // read again because the step above changed it.
  page->applyQuote(Json{{"status", "ok"}, {"discount", {{"rmb", 10000}}}}, pid,
                   page->deviceCount());
  EXPECT_EQ(*page->amountToPay(), page->newTotal() - 10000);
}

TEST_F(PlanUpgradeTest, AFailedQuoteShowsItsErrorWithARetry) {
  app::AppUserModel& model = signedIn();
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  ASSERT_NE(loadRoot(), nullptr);
  // Armed before the page opens, so its first quote is the one refused. The retry further down
  // gets through.
  armRefusal("/api/v3/pay/discount", QStringLiteral("system busy"));
  app::PlanUpgradePageState* page = openUpgrade();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->upgradeable()) << "a failed quote leaves the page upgradeable";
  EXPECT_EQ(textOf("upgradeQuoteError"), "system busy");
  // No amount may stand in for the failed quote, and without one the button stays off.
  EXPECT_FALSE(page->amountToPay());
  EXPECT_FALSE(shown("upgradeButton")->isEnabled());
  ASSERT_TRUE(click("upgradeQuoteRetry"));
  // Waits for the amount as well as for the end of the request, because another failure would also
  // end it.
  ASSERT_TRUE(until([&] { return !page->busy() && page->amountToPay(); }));
  EXPECT_EQ(shown("upgradeQuoteError"), nullptr);
  EXPECT_TRUE(shown("upgradeButton")->isEnabled());
}

TEST_F(PlanUpgradeTest, APayingUpgradeOpensThePendingPageWhereItIsCancelled) {
  app::AppUserModel& model = signedIn();
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  ASSERT_NE(loadRoot(), nullptr);
  const QString from = currentOid();
  // Ordered through the catalogue, past the upgrade page, so an unpaid upgrade already waits in
  // the backend when the page opens.
  const app::PayOutcome first =
      await(app::planCatalogue().pay(&rootContext, QStringLiteral("creditcard"),
                                     Json{{"pid", "vip-90"},
                                          {"currency", nullptr},
                                          {"link", "0"},
                                          {"upgrading_from_oid", app::toStd(from)}}));
  ASSERT_EQ(first.outcome, app::PayOutcome::Outcome::ordered);
  // Opened without openUpgrade, which would wait for the upgrade page to settle, while this route
  // is expected to end on the pending page.
  open(QStringLiteral("planUpgrade"));
  ASSERT_TRUE(until([&] { return shown("paymentPendingPage") != nullptr; }));
  EXPECT_EQ(upgradePage(), nullptr);
  EXPECT_NE(shown("pendingCurrentPlan"), nullptr);
  ASSERT_TRUE(click("cancelUpgradeButton"));
  // Looks at the backend's order and not at the page: cancelling must reach the store, where the
  // order then counts as timed out.
  ASSERT_TRUE(until([&] {
    return stack->state().accounts.findOrder(app::textForm(first.order["oid"]))->state == "timeout";
  }));
}

TEST_F(PlanUpgradeTest, AnEndedOrMissingOrderLeadsToTheStore) {
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  // Replaces all orders of the account with a single one that is disabled but still current, which
  // is what an ended plan looks like to the app.
  accountsControl("orders", Json{{"account", "demo"},
                                 {"replace", true},
                                 {"orders", Json::array({Json{{"pid", "vip-30"},
                                                              {"state", "disable"},
                                                              {"paytime", -4000000},
                                                              {"current", true}}})}});
  // The orders were changed behind the app's back, so the model has to fetch the status before the
  // page reads it.
  await(model.refreshStatus());
  app::PlanUpgradePageState* page = openUpgrade();
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->upgradeable());
  EXPECT_EQ(textOf("upgradeExpiredTitle"), tr("plan_expired_title"));
  EXPECT_EQ(textOf("upgradeBlockedMessage"), tr("plan_expired_msg"));
  EXPECT_EQ(textOf("upgradeBlockedButton"), tr("plan_expired_button"));
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    settle();
    save(QStringLiteral("upgrade_ended_") + QString::fromLatin1(brand));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // Now the account has no order at all, which must give a different view from an ended one.
  accountsControl("orders",
                  Json{{"account", "demo"}, {"replace", true}, {"orders", Json::array()}});
  await(model.refreshStatus());
  // Leaves the upgrade page first. It is already blocked and idle, so openUpgrade could take the
  // old page for a settled new one.
  open(QStringLiteral("home"));
  page = openUpgrade();
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->upgradeable());
  // The title belongs to the ended order alone. Without an order there is nothing that could have
  // expired.
  EXPECT_EQ(shown("upgradeExpiredTitle"), nullptr);
  EXPECT_EQ(textOf("upgradeBlockedMessage"), tr("plan_not_upgradeable_msg"));
  EXPECT_EQ(textOf("upgradeBlockedButton"), tr("plan_not_upgradeable_button"));
  ASSERT_TRUE(click("upgradeBlockedButton"));
  EXPECT_TRUE(until([&] { return shown("storePage") != nullptr; }));
}

}  // namespace

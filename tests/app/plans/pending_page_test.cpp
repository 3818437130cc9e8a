// The payment pending page in virtual time against the development backend: polls five
// seconds apart, a paid order, an order that timed out, the deadline, one poll in flight behind
// a slow host, answers after leaving, the upgrade's cancellation; its texts and the result page.

#include "plans_world.h"

#include "app/account_centre/user_model.h"
#include "app/core/locale_model.h"
#include "app/plans/payment_pending_page.h"
#include "app/plans/payments.h"
#include "app/shell/route_args.h"
#include "app/shell/theme.h"

#include "orders.h"

#include <gtest/gtest.h>

namespace {

using planstest::PlansWorld;

// Looks the text up in the app's own locale model, so the expected strings come from the source
// the page reads and hold in whatever language is loaded.
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

// Drives the page state directly, without its QML. The fixture owns the page, not the router, so
// the object stays usable after it has navigated to the result page, and a test ends it by
// resetting the pointer.
class PendingPageTest : public PlansWorld {
 protected:
  void SetUp() override {
    PlansWorld::SetUp();
    applyStoreKeys();
  }
  // The reverse of SetUp: the page goes while the services and the clock of the world are still
  // there.
  void TearDown() override {
    page.reset();
    PlansWorld::TearDown();
  }
  // An order of the signed-in demo user, as the store's checkout makes it.
  Json newOrder(const char* method = "usdt") {
    // Runs the checkout to its end, so the order exists in the backend before a page polls for it.
    const app::PayOutcome out = await(app::planCatalogue().pay(
        &rootContext, QString::fromLatin1(method),
        Json{{"pid", "vip-30"}, {"currency", nullptr}, {"link", "0"}, {"coupons", Json::array()}}));
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller still gets whatever order the outcome holds.
    EXPECT_EQ(out.outcome, app::PayOutcome::Outcome::ordered);
    return out.order;
  }
  // The page as the route table hands it the order.
  app::PaymentPendingPageState& mount(const Json& order, const QString& fromOid = {},
                                      bool withExpire = true) {
    // The new page is built before the assignment destroys the previous one, so a reference from
    // an earlier mount dangles from here on.
    page = std::make_unique<app::PaymentPendingPageState>();
    page->setView(&view);
    page->setProperty("oid", app::textForm(order.value("oid", Json(""))));
    page->setProperty("payurl", app::textForm(order.value("payurl", Json(""))));
    page->setProperty("method", app::textForm(order.value("method", Json(""))).toLower());
    // Missing fields fall back to an empty text or zero, which lets the text cases below leave out
    // what they don't test.
    page->setProperty("amount", order.value("amount", qint64(0)));
    // As the route table reads it: QR mode needs an address.
    page->setProperty("qrMode", order.value("mode", Json("")) == "qrcode" &&
                                    !app::textForm(order.value("payurl", Json(""))).isEmpty());
    page->setProperty("fromOid", fromOid);
    // Without the call the expire argument stays unset. That differs from an order lacking the
    // field, which passes 0.
    if (withExpire) page->setExpireArgument(order.value("expire", qint64(0)));
    // The two calls the QML engine would make around setting properties. All arguments have to be
    // in place before componentComplete, which stands for the finished component.
    page->classBegin();
    page->componentComplete();
    return *page;
  }
  // One second of virtual time; the query it may start is answered in real time.
  void second() {
    // The jump itself takes no real time. Waiting for the answer afterwards keeps the next tick
    // from finding a query still open, and the page pointer is checked again on each pass of the
    // wait.
    clock->advance(app::Milliseconds(1000));
    if (page) settleUntil([&] { return !page || !page->queryInFlight(); });
  }
  void seconds(int n) {
    for (int i = 0; i < n; ++i) second();
  }
  // Counts order queries logged after the given sequence number, so a test takes lastSeq() at the
  // point from which it wants to count.
  qint64 orderQueries(qint64 since) {
    return qint64(requestsTo("/api/v3/access/get", since).size());
  }
  QString location() { return app::service<app::AppRouter>().currentLocation(); }
  QVariantMap shownArguments() {
    // With no route on the navigator the result is an empty map, so a check of an argument fails
    // on its value instead of crashing.
    app::RouteEntry* top = app::service<app::AppRouter>().shellNavigator()->top();
    return top ? top->pageProperties() : QVariantMap();
  }
  // Refers to the backend's live order, so marking it paid or expired changes what the next poll
  // reads. The result of the lookup is dereferenced unchecked: the order must exist there.
  devstack::Order& backendOrder(const Json& order) {
    return *stack->state().accounts.findOrder(app::textForm(order["oid"]));
  }

  // Declared before the page that is given its address, so it is destroyed after it.
  QObject view;
  std::unique_ptr<app::PaymentPendingPageState> page;
};

TEST_F(PendingPageTest, PollsFiveSecondsApartUntilThePaymentArrives) {
  app::AppUserModel& model = signedIn();
  const Json order = newOrder();
  app::PaymentPendingPageState& p = mount(order);
  const qint64 seq = lastSeq();
  // Four ticks stay short of the first poll and the fifth reaches it, which pins the interval from
  // both sides.
  seconds(4);
  EXPECT_EQ(orderQueries(seq), 0);
  second();
  EXPECT_EQ(orderQueries(seq), 1) << "the first query five seconds after opening";
  seconds(5);
  EXPECT_EQ(orderQueries(seq), 2);
  // Ten seconds have passed, so 0:14:50 means the order started with fifteen minutes.
  EXPECT_EQ(p.countdown(), "0:14:50");

  // Paid between two polls: the page learns of it at the fifteenth second, with the third query.
  devstack::markPaid(stack->state(), backendOrder(order));
  const qint64 paid = lastSeq();
  seconds(5);
  EXPECT_EQ(orderQueries(seq), 3);
  EXPECT_FALSE(p.polling());
  EXPECT_EQ(location(), "/paymentStatus");
  EXPECT_EQ(shownArguments().value("status").toString(), "success");
  EXPECT_EQ(events("payment_success").size(), 1);
  // The refresh runs after the navigation, so its requests are waited for, counted from the moment
  // of payment.
  ASSERT_TRUE(settleUntil([&] {
    return !requestsTo("/api/v3/user/get", paid).empty() &&
           !requestsTo("/api/v3/user/access/get", paid).empty();
  })) << "the user status and the owned plans are refreshed";
  ASSERT_TRUE(settleUntil(
      [&] { return app::ownedPlans().accessForOrder(app::textForm(order["oid"])).has_value(); }));
  EXPECT_TRUE(model.isSignedIn());
  // Ten seconds would hold two more polls if the timer were still running.
  seconds(10);
  EXPECT_EQ(orderQueries(seq), 3) << "no more queries";
}

TEST_F(PendingPageTest, AnOrderThatTimedOutIsNotReceivedWithTheInquiryLink) {
  signedIn();
  const Json order = newOrder("alipay");
  app::PaymentPendingPageState& p = mount(order);
  EXPECT_EQ(p.kind(), "qr_code");
  ASSERT_TRUE(p.inquiryShown());
  // Kept from before the expiry, to compare with the link handed to the result page and the one
  // opened later.
  const QString link = p.inquiryLink();
  EXPECT_TRUE(link.startsWith("http://127.0.0.41:")) << link.toStdString();
  EXPECT_TRUE(link.endsWith("/support/payment?oid=" + app::textForm(order["oid"])));
  devstack::expireOrder(stack->state(), backendOrder(order));
  seconds(5);
  EXPECT_EQ(location(), "/paymentStatus");
  EXPECT_EQ(shownArguments().value("link").toString(), link);
  EXPECT_EQ(shownArguments().value("status").toString(), "not_receive")
      << "no status given: the result page says not received";
  EXPECT_EQ(events("payment_not_receive").size(), 1);

  // The page has already navigated away, but the fixture still holds it and its link.
  p.openInquiry();
  ASSERT_EQ(opened, QStringList{link});
  const QList<Json> inquiry = events("launch_url_payment_inquiry");
  ASSERT_EQ(inquiry.size(), 1);
  EXPECT_EQ(app::textForm(inquiry.first()["url"]), app::loggedUrlForm(link))
      << "the event carries no path and no query";
}

TEST_F(PendingPageTest, TheDeadlineEndsThePageOnTheMonotonicClock) {
  signedIn();
  const Json order = newOrder();
  // An empty status stands for the expected fallback, not_receive. With the id of an old order,
  // which marks an upgrade, the page ends as pending instead.
  struct Case {
    QString fromOid;
    std::optional<QString> status;
  };
  for (const Case& c : {Case{{}, std::nullopt}, Case{QStringLiteral("cur-1"), "pending"}}) {
    SCOPED_TRACE(c.fromOid.toStdString());
    // The previous case ended on the result page. Without going home first, the check for "/"
    // below would see that old location.
    app::service<app::AppRouter>().goNamed(QStringLiteral("home"));
    app::PaymentPendingPageState& p = mount(order, c.fromOid, false);
    EXPECT_FALSE(p.showCountdown()) << "no expire: no countdown";
    // Without an expire argument the page still ends by itself: it polls at 299 seconds and has
    // stopped at 301, so the limit lies around five minutes.
    seconds(299);
    EXPECT_TRUE(p.polling());
    EXPECT_EQ(location(), "/");
    seconds(2);
    EXPECT_FALSE(p.polling());
    EXPECT_EQ(location(), "/paymentStatus");
    const QVariantMap args = shownArguments();
    EXPECT_EQ(args.value("status").toString(), c.status.value_or(QStringLiteral("not_receive")));
    EXPECT_FALSE(args.value("link").toString().isEmpty());
  }
  // One event for each case: the upgrade that ends as pending logs it too.
  EXPECT_EQ(events("payment_not_receive").size(), 2);
}

TEST_F(PendingPageTest, ASlowHostKeepsOneQueryInFlight) {
  signedIn();
  const Json order = newOrder();
  app::PaymentPendingPageState& p = mount(order);
  const qint64 seq = lastSeq();
  // The delay is real time while the ticks are virtual, so many ticks fit into one unanswered
  // query.
  host(hub(0))->setDelayMs(1500);
  seconds(4);
  // The clock is moved directly because second() would wait for the slow answer and close the very
  // gap under test.
  clock->advance(app::Milliseconds(1000));
  ASSERT_TRUE(settleUntil([&] { return orderQueries(seq) == 1; }));
  EXPECT_TRUE(p.queryInFlight());
  // Twelve seconds pass while the host has not answered.
  for (int i = 0; i < 12; ++i) clock->advance(app::Milliseconds(1000));
  // From second 5 to second 17 the poll marks at 10 and 15 go by, and both are passed over, not
  // queued.
  EXPECT_EQ(orderQueries(seq), 1) << "no second query while one is in flight";
  host(hub(0))->setDelayMs(0);
  ASSERT_TRUE(settleUntil([&] { return !p.queryInFlight(); }));
  clock->advance(app::Milliseconds(1000));
  ASSERT_TRUE(settleUntil([&] { return orderQueries(seq) == 2; }))
      << "the next query at the first tick after the answer";
  EXPECT_TRUE(p.polling());
}

TEST_F(PendingPageTest, AnswersAfterLeavingDoNothing) {
  signedIn();
  const Json order = newOrder();
  mount(order);
  // Paid before the poll, so the answer under way is a success that would navigate and log an
  // event if the page still acted on it.
  devstack::markPaid(stack->state(), backendOrder(order));
  host(hub(0))->setDelayMs(300);
  const qint64 seq = lastSeq();
  seconds(4);
  clock->advance(app::Milliseconds(1000));
  ASSERT_TRUE(settleUntil([&] { return orderQueries(seq) == 1; }));
  page.reset();  // the user left
  // The condition never holds, so the wait uses its whole limit, 600 against the answer's delay of
  // 300, and the late answer has time to arrive.
  settleUntil([] { return false; }, 600);
  EXPECT_NE(location(), "/paymentStatus");
  EXPECT_TRUE(events("payment_success").isEmpty());
}

TEST_F(PendingPageTest, CancellingAnUpgradeStopsThePage) {
  app::AppUserModel& model = signedIn();
  // The owned plans must be loaded first, since first() below needs a list that isn't empty.
  awaitDone(app::ownedPlans().loadAccesses(model.user()->token));
  const app::Access current = app::ownedPlans().enabled().first();
  const qint64 seq = lastSeq();
  // Built by hand and not through mount, because this page gets no payment, just the two orders.
  // The same access serves as both.
  page = std::make_unique<app::PaymentPendingPageState>();
  page->setView(&view);
  page->setCurrentOrder(QVariant::fromValue(current));
  page->setUpgradeOrder(QVariant::fromValue(current));
  page->setProperty("fromOid", current.oidText());
  page->classBegin();
  page->componentComplete();
  EXPECT_EQ(page->orderId(), current.oidText()) << "the upgrade order's id without a payment";
  const QVariantMap block = page->planBlock();
  EXPECT_TRUE(block.value("shown").toBool());
  EXPECT_EQ(block.value("current").toString(), "VIP 30 days, 3 devices, Data: unlimited");
  page->cancelUpgrade();
  // The dialog appears after the backend has answered, so the checks that follow see the finished
  // cancellation.
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_FALSE(page->polling());
  EXPECT_EQ(requestsTo("/api/v3/pay/cancel", seq).size(), 1u);
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("plan_upgrade_cancel"));
}

TEST_F(PendingPageTest, TextsOfTheMethodsAndKinds) {
  users();
  struct Case {
    Json order;
    QString title;
    QString headnote;
    bool qr;
    QString usdt;
    QString watermark;
  };
  // Amounts are in millionths: 12500000 gives "12.5", and 10000000 gives "10.0" with one decimal
  // kept. The fourth case has QR mode but no address, so it loses the code and its title yet keeps
  // the watermark.
  const std::vector<Case> cases = {
      {Json{{"oid", "1"}, {"method", "usdt"}, {"amount", 12500000}, {"payurl", "TAddr"}},
       tr("payment_usdt_pending_title"),
       tr("payment_usdt_inst_headnote"),
       false,
       "12.5",
       {}},
      {Json{{"oid", "2"}, {"method", "usdt"}, {"amount", 10000000}},
       tr("payment_usdt_pending_title"),
       tr("payment_usdt_inst_headnote"),
       false,
       "10.0",
       {}},
      {Json{{"oid", "3"}, {"method", "alipay"}, {"mode", "qrcode"}, {"payurl", "http://x.test/p"}},
       tr("payment_qr_code_title"),
       {},
       true,
       {},
       tr("payment_qr_watermark")},
      {Json{{"oid", "4"}, {"method", "alipay"}, {"mode", "qrcode"}, {"payurl", ""}},
       tr("payment_pending_title"),
       {},
       false,
       {},
       tr("payment_qr_watermark")},
      {Json{{"oid", "5"}, {"method", "creditcard"}, {"payurl", "http://x.test/p"}},
       tr("payment_pending_title"),
       {},
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order.dump());
    app::PaymentPendingPageState& p = mount(c.order);
    EXPECT_EQ(p.title(), c.title);
    EXPECT_EQ(p.instructions().value("headnote").toMap().value("text").toString(), c.headnote);
    EXPECT_EQ(!p.qrSource().isEmpty(), c.qr);
    EXPECT_EQ(p.usdtAmount(), c.usdt);
    EXPECT_EQ(p.watermark(), c.watermark);
  }
  EXPECT_EQ(app::usdtAmountText(12345678), "12.345678");
  // 3 * 3600000 + 61000 ms is three hours, one minute and one second. Minutes and seconds are
  // padded to two digits, hours are not.
  EXPECT_EQ(app::countdownText(app::Milliseconds(3 * 3600000 + 61000)), "3:01:01");
  // A deadline already passed shows zero, not a negative time.
  EXPECT_EQ(app::countdownText(app::Milliseconds(-5)), "0:00:00");
}

TEST_F(PendingPageTest, TheResultPageSaysWhatHappened) {
  users();
  struct Case {
    QString status;
    QVariant success;
    QString link;
    bool successful;
    QString message;
    bool inquiry;
  };
  const QString inquiry = QStringLiteral("http://127.0.0.41:9/support/payment?oid=1");
  // The message follows the status alone, so a pending order with success "true" counts as
  // successful but keeps the pending text. The inquiry shows when the result isn't successful and
  // the link is a web address.
  const std::vector<Case> cases = {
      {"success", {}, {}, true, tr("payment_success_msg"), false},
      {"not_receive", {}, {}, false, tr("payment_not_receive_msg"), false},
      {"pending", {}, inquiry, false, tr("payment_pending_msg"), true},
      {"pending", QVariant(QStringLiteral("true")), inquiry, true, tr("payment_pending_msg"),
       false},
      {"unknown", {}, inquiry, false, tr("payment_not_receive_msg"), true},
      {"not_receive", {}, "logout", false, tr("payment_not_receive_msg"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.toStdString() + " " + c.link.toStdString());
    app::PaymentResultPageState r;
    r.setProperty("status", c.status);
    r.setProperty("link", c.link);
    r.setProperty("success", c.success);
    r.classBegin();
    r.componentComplete();
    EXPECT_EQ(r.successful(), c.successful);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.inquiryShown(), c.inquiry);
    // Called in each case, even where the inquiry is hidden, to show that the link alone decides
    // whether something opens.
    r.openInquiry();
  }
  // Three of the six cases carry the web link, the successful one among them. The empty links and
  // "logout" add nothing.
  EXPECT_EQ(opened, (QStringList{inquiry, inquiry, inquiry}))
      << "only http and https links open, and never as a route";

  // The account control leads to the plans in the Tivara family, else to the account page.
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    app::PaymentResultPageState r;
    r.openAccount();
    EXPECT_EQ(location(), QLatin1String(brand) == "quorvane" ? "/account" : "/myPlans") << brand;
  }
  // Puts back the brand the loop changed, so that code running later doesn't start in the last
  // one.
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

}  // namespace

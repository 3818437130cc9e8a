// The store, the payment method picker and the payment pages as the user sees them: the root
// view offscreen over the development backend, clicked through by object name, and captured in
// the three themes. The checkout from a plan to the gateway page and back to the result, the
// route's plan and device count, the account prompt for a signed-out user, a free checkout, the
// picker's configuration, and a QR code that decodes to its pay address.

#include "plans_view_world.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/core/locale_model.h"
#include "app/core/prod_log.h"
#include "app/plans/payment_method_picker.h"
#include "app/plans/store_page.h"
#include "app/shell/navigate.h"
#include "app/shell/shell.h"
#include "app/shell/theme.h"

#include "orders.h"
#include "qml_harness.h"

#include <QLocale>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

extern void qml_register_types_Plenvik_Core();

namespace {

using planstest::PlansWorld;

// Expected texts are looked up in the same locale model the application uses, so a reworded
// translation does not break a test.
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

class StorePageTest : public planstest::PlansViewWorld {};

TEST_F(StorePageTest, EveryPageInTheThreeThemes) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  // The three orders are made once and shown again in each theme. Ordering inside the loop would
  // make nine, and the backend takes no more than five unpaid orders from a user.
  const Json usdt = payNow("usdt");
  const Json qr = payNow("alipay", "regular-90");
  const Json web = payNow("creditcard");
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    const QString b = QString::fromLatin1(brand);
    app::applyBrandTheme(b);
    open(QStringLiteral("store"), {{QStringLiteral("type"), QStringLiteral("vip")}});
    // Cards are counted from 0, so card 2 is the last of the three VIP plans and its presence
    // means that the list has arrived.
    ASSERT_TRUE(until([&] { return shown("vipPlanCard_2") != nullptr; }));
    settle();
    EXPECT_EQ(storePage()->selectedPlan()->pid, "vip-90") << "the recommended plan of the tab";
    save("store_vip_" + b);
    ASSERT_TRUE(click("storeTabRegular"));
    save("store_regular_" + b);
    ASSERT_TRUE(click("checkoutButton"));
    ASSERT_TRUE(until([&] { return shown("paymentMethodPicker") != nullptr; }));
    settle();
    save("picker_" + b);
    // The picker has to be gone before the next routes are opened, or it would lie over the pages
    // that are captured.
    ASSERT_TRUE(click("methodPickerClose"));
    EXPECT_EQ(shown("paymentMethodPicker"), nullptr);

    // Only the alipay order is opened in QR mode; the other two show the page in its plain form.
    for (const auto& [name, order, qrMode] :
         {std::tuple{"usdt", usdt, false}, std::tuple{"qr", qr, true},
          std::tuple{"web", web, false}}) {
      open(QStringLiteral("paymentPending"),
           {{QStringLiteral("payment"), app::jsonToVariant(order)},
            {QStringLiteral("qrcode"), qrMode}});
      settle();
      save(QStringLiteral("pending_") + QString::fromLatin1(name) + "_" + b);
    }
    open(QStringLiteral("paymentStatus"), {{QStringLiteral("status"), QStringLiteral("success")}});
    save("result_success_" + b);
    // Only a link is passed, so the status falls back to not_receive, the result that offers the
    // inquiry button.
    open(QStringLiteral("paymentStatus"),
         {{QStringLiteral("link"), QStringLiteral("http://127.0.0.41:9/support/payment?oid=1")}});
    save("result_not_received_" + b);
    EXPECT_NE(shown("resultInquiryButton"), nullptr);
  }
}

TEST_F(StorePageTest, AQrCodeOnThePageDecodesToItsPayAddress) {
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  // The order is made through the store instead of being written out here, so the code is compared
  // with the very address the backend gave.
  const Json order = payNow("wechat");
  open(QStringLiteral("paymentPending"),
       {{QStringLiteral("payment"), app::jsonToVariant(order)}, {QStringLiteral("qrcode"), true}});
  ASSERT_NE(shown("pendingQrImage"), nullptr);
  EXPECT_NE(shown("qrWatermark"), nullptr) << "wechat and alipay codes carry the watermark";
  // The code is read from the pixels of the window, so this also shows that the watermark leaves
  // it readable.
  EXPECT_EQ(decodeShownQr(), app::textForm(order["payurl"]));
}

TEST_F(StorePageTest, ACheckoutFromThePlanToTheGatewayAndBack) {
  // The loggers have to exist before the checkout starts, because its events and log lines are
  // checked further down.
  app::service<app::ProdLog>().createLoggers(appDataDir());
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  open(QStringLiteral("store"));
  // Card 1 is the second regular plan: the list is regular-90, then regular-30.
  ASSERT_TRUE(until([&] { return shown("regularPlanCard_1") != nullptr; }));
  EXPECT_EQ(shown("storeCheckoutPanel"), nullptr) << "no recommended regular plan: nothing chosen";
  ASSERT_TRUE(click("regularPlanCardTap_1"));
  ASSERT_EQ(storePage()->selectedPlan()->pid, "regular-30");
  EXPECT_EQ(textOf("checkoutTotal"), "CNY19.9");
  ASSERT_TRUE(click("storeTabVip"));
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; })) << "the regular-versus-VIP popup";
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("regular_vs_vip_title"));
  // The popup has to be closed before the next click, which is sent to a point in the window and
  // is meant for the card beneath.
  ASSERT_TRUE(click("popup_dismiss_button"));
  ASSERT_TRUE(click("vipPlanCardTap_2"));
  ASSERT_EQ(storePage()->selectedPlan()->pid, "vip-30");
  EXPECT_EQ(textOf("checkoutDevices"), "3");
  EXPECT_FALSE(shown("devicesMinus")->isEnabled()) << "not below the included devices";
  // One step up from the 3 included devices makes 4, so one extra device is ordered below.
  ASSERT_TRUE(click("devicesPlus"));
  EXPECT_EQ(textOf("checkoutDevices"), "4");
  EXPECT_EQ(textOf("checkoutTotal"), "CNY39.87") << "29.90 × 4 / 3, rounded once";
  EXPECT_EQ(textOf("checkoutDeviceLabel"), tr("checkout_device_plural"));

  // Taken just before the checkout, so that the requests counted later are those of this purchase
  // alone.
  const qint64 seq = lastSeq();
  ASSERT_TRUE(click("checkoutButton"));
  ASSERT_TRUE(until([&] { return shown("methodTile_creditcard") != nullptr; }));
  EXPECT_NE(shown("methodRecommended_usdt"), nullptr);
  EXPECT_EQ(shown("methodRecommended_alipay"), nullptr);
  ASSERT_TRUE(click("methodTile_creditcard"));
  ASSERT_TRUE(click("methodPickerPay"));
  // The page appears after the backend has answered, so the request and the opened address can be
  // checked from here on.
  ASSERT_TRUE(until([&] { return shown("paymentPendingPage") != nullptr; }));
  const Json sent = requestsTo("/api/v3/pay", seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["method"], "creditcard");
  EXPECT_EQ(sent[0]["params"]["pid"], "vip-30");
  // The request carries the devices beyond those included: 4 chosen less 3 included gives "1".
  // Without a coupon the list is sent empty, not left out.
  EXPECT_EQ(sent[0]["params"]["link"], "1");
  EXPECT_EQ(sent[0]["params"]["coupons"], Json::array());
  ASSERT_EQ(opened.size(), 1);
  EXPECT_TRUE(opened.first().contains("/pay/")) << "the gateway page opens in the browser";
  EXPECT_EQ(events("payment_selected").size(), 1);
  ASSERT_EQ(events("launch_url_payment_link").size(), 1);
  // The event keeps a shortened form of the address, without the path that names the order.
  EXPECT_FALSE(app::textForm(events("launch_url_payment_link").first()["url"]).contains("/pay/"));
  ASSERT_EQ(events("begin_checkout").size(), 1);
  EXPECT_EQ(events("begin_checkout").first()["value"], 39.87);
  // The event names the full number of devices, 4, where the request's link held only the 1 extra.
  EXPECT_EQ(events("begin_checkout").first()["items"][0]["item_variant"], "link-4");
  EXPECT_FALSE(storePage() && storePage()->busy());

  // Paying on the gateway page brings the pending page to success.
  const QString oid =
      app::textForm(requestsTo("/api/v3/pay", seq)[0]["params"].value("oid", Json("")));
  Q_UNUSED(oid);
  // The order's id is the last path segment of the opened address, cut off before the query: a
  // path ending in /pay/O1?k=x gives O1.
  const QString url = opened.first();
  devstack::Order* order = stack->state().accounts.findOrder(
      url.section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0));
  ASSERT_NE(order, nullptr);
  // The order is marked paid in the backend's own state and nothing is handed to the client, so
  // the pending page has to find out by itself. That is why the wait below may take up to 20
  // seconds.
  devstack::markPaid(stack->state(), *order);
  ASSERT_TRUE(until([&] { return shown("paymentResultPage") != nullptr; }, 20000));
  EXPECT_NE(shown("resultSuccessMark"), nullptr);
  EXPECT_EQ(shown("resultInquiryButton"), nullptr);
  EXPECT_TRUE(model.isSignedIn());
  // Neither the login token nor the order's address reaches logs.txt.
  const QString token = model.user()->token;
  // Waiting for the line of the last navigation makes sure that the whole checkout is in the log.
  // Scanning earlier could pass because the lines in question were not there yet.
  ASSERT_TRUE(until([&] { return lines().contains(QStringLiteral("nav paymentStatus")); }));
  for (const QString& line : lines()) {
    EXPECT_FALSE(line.contains(token)) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("?k="))) << line.toStdString();
  }
}

TEST_F(StorePageTest, TheRoutesPlanAndDevicesChooseTheFirstPlan) {
  // The accounts exist but nobody signs in, since the store can be looked at without an account.
  users();
  ASSERT_NE(loadRoot(), nullptr);
  struct Case {
    qint64 devices;
    qint64 count;
  };
  // Each case pairs the device count of the route with the one the page ends up with. vip-30
  // includes 3 devices and takes up to 20 more, so 8 stays 8, 1 is raised to 3 and 30 is lowered
  // to 23.
  for (const Case& c : {Case{8, 8}, Case{1, 3}, Case{30, 23}}) {
    SCOPED_TRACE(c.devices);
    open(QStringLiteral("store"), {{QStringLiteral("pid"), QStringLiteral("vip-30")},
                                   {QStringLiteral("devices"), c.devices}});
    ASSERT_TRUE(until([&] { return storePage() && storePage()->selectedPlan(); }));
    EXPECT_EQ(storePage()->selectedPlan()->pid, "vip-30");
    EXPECT_EQ(storePage()->tabIndex(), 1) << "the tab of the plan's kind";
    EXPECT_EQ(storePage()->deviceCount(), c.count);
  }
  // A later choice takes that plan's devices; the same plan again keeps the count.
  app::StorePageState& page = *storePage();
  // The first VIP plan is vip-365, whose 5 included devices replace the count left over from
  // vip-30. After one step up to 6, choosing the same plan again must not bring back the 5.
  page.selectPlan(app::planCatalogue().vipPlans().first());
  EXPECT_EQ(page.deviceCount(), 5);
  page.changeDevices(1);
  page.selectPlan(app::planCatalogue().vipPlans().first());
  EXPECT_EQ(page.deviceCount(), 6);
  EXPECT_EQ(app::StorePageState::clampRouteDevices(2, 0, 20), 2) << "a plan without devices";

  // The plan prompts open the store as the prompt says: the plan-expired prompt without
  // arguments (the regular tab), the VIP location prompt with {"type": "vip"}.
  app::navigate(QStringLiteral("store"), &rootContext);
  settle();
  // The page is looked up afresh after each navigation, because the one referred to above may have
  // been replaced.
  EXPECT_EQ(storePage()->tabIndex(), 0);
  app::NavigateOptions vip;
  vip.extra = QVariantMap{{QStringLiteral("type"), QStringLiteral("vip")}};
  app::navigate(QStringLiteral("store"), &rootContext, vip);
  settle();
  EXPECT_EQ(storePage()->tabIndex(), 1);
  // The id of an entry whose id differs from its pid.
  open(QStringLiteral("store"), {{QStringLiteral("id"), QStringLiteral("7")}});
  ASSERT_TRUE(until([&] { return storePage() && storePage()->selectedPlan(); }));
  // "7" is the catalogue id of vip-90, so the plan was found by its id although its pid is
  // different.
  EXPECT_EQ(storePage()->selectedPlan()->pid, "vip-90");
}

TEST_F(StorePageTest, ASignedOutUserIsAskedForAnAccountAndAFreeOrderSendsFree) {
  users();
  ASSERT_NE(loadRoot(), nullptr);
  open(QStringLiteral("store"), {{QStringLiteral("type"), QStringLiteral("vip")}});
  ASSERT_TRUE(until([&] { return storePage() && storePage()->selectedPlan(); }));
  const qint64 seq = lastSeq();
  storePage()->payWithMethod(QStringLiteral("usdt"));  // completes when the prompt closes
  ASSERT_TRUE(until([&] { return app::accountPromptOpen(); }));
  // The prompt comes before the order: nothing has been sent to the backend while the user is
  // still being asked.
  EXPECT_TRUE(requestsTo("/api/v3/pay", seq).empty());
  // Closing the prompt lets the waiting payment end, so that it does not stand in the way of the
  // checkout further down.
  app::service<app::AppRouter>().closeAllDialogs();
  settle();

  // A plan that costs nothing: the free checkout dialog, then the order with "free".
  auto plans = stack->state().accounts.plans();
  // The plan list is a copy, so the gift only becomes part of the catalogue with setPlans below.
  // Its price of 0 is what leads the checkout past the method picker.
  plans.push_back(devstack::CataloguePlan::fromSetting(Json{{"pid", "gift-7"},
                                                            {"name", "Gift"},
                                                            {"type", "regular"},
                                                            {"rmb", 0},
                                                            {"time", 10080},
                                                            {"link", 1},
                                                            {"recommended", true}}));
  stack->state().accounts.setPlans(plans);
  signedIn();
  app::planCatalogue().reset();  // the catalogue of a minute ago is not fresh enough here
  open(QStringLiteral("store"), {{QStringLiteral("pid"), QStringLiteral("gift-7")}});
  // The pid is part of the condition because the page opened earlier already had a plan selected,
  // and waiting for just any selected plan could end too soon.
  ASSERT_TRUE(until([&] {
    return storePage() && storePage()->selectedPlan() &&
           storePage()->selectedPlan()->pid == "gift-7";
  }));
  EXPECT_EQ(storePage()->payableAmount(), 0);
  ASSERT_TRUE(click("checkoutButton"));
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            tr("free_checkout_popup_title"));
  EXPECT_EQ(shown("paymentMethodPicker"), nullptr);
  // In this dialog the dismiss button goes ahead with the order instead of calling it off.
  ASSERT_TRUE(click("popup_dismiss_button"));
  ASSERT_TRUE(until([&] { return shown("paymentPendingPage") != nullptr; }));
  // Counted from before the signed-out attempt, so a single request also proves that the attempt
  // sent nothing, even after its prompt was closed.
  const Json sent = requestsTo("/api/v3/pay", seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["method"], "free");
  EXPECT_TRUE(opened.isEmpty()) << "a free order has no page to pay at";
  ASSERT_TRUE(until([&] { return shown("resultSuccessMark") != nullptr; }, 20000))
      << "paid at once, so the pending page sees it paid";
}

TEST_F(StorePageTest, ThePickerReadsItsMethodsFromTheConfiguration) {
  users();
  app::RemoteConfig& remote = app::service<app::RemoteConfig>();
  // The names are separated by bars and are trimmed and lowered when read, so " Alipay" and "USDT
  // " become alipay and usdt.
  remote.keyMap[QStringLiteral("payment_methods")] = QStringLiteral(" Alipay|USDT |creditcard");
  remote.keyMap[QStringLiteral("rec_payment_methods")] = QStringLiteral("usdt");
  {
    app::PaymentMethodPickerState picker;
    EXPECT_EQ(picker.methods(), (QStringList{"alipay", "usdt", "creditcard"}));
    // The first configured method is selected from the start, without a click.
    EXPECT_EQ(picker.selectedMethod(), "alipay");
    const QVariantList items = picker.methodItems();
    // The picture's name is not the method's name: creditcard is shown with card.png of the
    // current theme.
    EXPECT_EQ(items[2].toMap().value("image").toString(), "assets/images/themes/quorvane/card.png");
    EXPECT_FALSE(items[0].toMap().value("recommended").toBool());
    EXPECT_TRUE(items[1].toMap().value("recommended").toBool());
    picker.select(2);
    EXPECT_EQ(picker.selectedMethod(), "creditcard");
  }
  // With the key gone altogether there is no built-in list to fall back on: the picker has no
  // methods and its selection is -1.
  remote.keyMap.remove(QStringLiteral("payment_methods"));
  app::PaymentMethodPickerState empty;
  EXPECT_TRUE(empty.methods().isEmpty());
  EXPECT_EQ(empty.selected(), -1);
  // Two lines that begin with 1 and 2 count as a numbered text; a single such line does not.
  EXPECT_TRUE(app::isNumberedText(QStringLiteral("Steps:\n1 open\n2 pay")));
  EXPECT_FALSE(app::isNumberedText(QStringLiteral("Step:\n1 open")));

  ASSERT_NE(loadRoot(), nullptr);
  // The dialog is opened straight from the router, with no store page or plan behind it. The key
  // is still missing, so it comes up without methods.
  app::service<app::AppRouter>().showDialog(
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentMethodPicker.qml")));
  settle();
  EXPECT_NE(shown("methodPickerEmpty"), nullptr);
  EXPECT_EQ(shown("methodPickerPay"), nullptr) << "without methods only the close control";
  save("picker_empty");
}

}  // namespace

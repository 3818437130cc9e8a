// My plans and the plan switch over the development backend: the days of waiting and current
// orders, the pay dates of enabled and ended orders, the device warning of the confirmation, a
// switch that the backend carries out, one answered "not time" (the tunnel goes down and the
// switch succeeds), refusals that are never adopted, and a session rejection that still ends
// the page's busy state and its loading dialog. The page in the three themes.

#include "plans_view_world.h"

#include "app/account_centre/user_model.h"
#include "app/core/app_config.h"
#include "app/plans/my_plans_page.h"
#include "app/shell/dialogs.h"

#include <gtest/gtest.h>

namespace {

QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

class MyPlansTest : public planstest::PlansViewWorld {
 protected:
  void SetUp() override {
    PlansViewWorld::SetUp();
    // A waiting regular order of two devices beside the current VIP order (a day and an hour
    // left), and the ended regular order of the demo account.
    accountsControl("orders", Json{{"account", "demo"},
                                   {"orders", Json::array({Json{{"pid", "regular-30"},
                                                                {"oid", "wait-1"},
                                                                {"state", "enable"},
                                                                {"link", 2},
                                                                {"paytime", -3600}}})}});
    // The application's clock, which the page counts with, at the backend's time.
    clock->jump(app::Milliseconds(QDateTime::currentMSecsSinceEpoch() - clock->nowMs()));
    accountsControl("change", Json{{"account", "demo"}, {"plan_end", 90000}});
  }
  app::MyPlansPageState* myPlans() {
    QQuickItem* view = shown(QStringLiteral("myPlansView"));
    return view ? view->property("viewState").value<app::MyPlansPageState*>() : nullptr;
  }
  app::MyPlansPageState* openMyPlans() {
    open(QStringLiteral("myPlans"));
    EXPECT_TRUE(until([&] {
      return myPlans() && myPlans()->rows().size() == 3 && myPlans()->deviceCount() > 0;
    }));
    settle();
    return myPlans();
  }
  QVariantMap row(int i) { return myPlans()->rows().value(i).toMap(); }
  // Signs the demo account in on another device.
  void signInOn(const char* device) {
    QString& id = app::service<app::AppConfigService>().deviceId;
    const QString mine = id;
    id = QString::fromLatin1(device);
    signIn();
    id = mine;
  }
  bool loadingShown() {
    for (app::RouteEntry* e : app::service<app::AppRouter>().rootNavigator()->entries())
      if (e->pageUrl() == app::kLoadingDialogViewUrl) return true;
    return false;
  }
  // The status answer of the demo account, as the next answer of the host with another status.
  void answerNextWithRecord(const char* status, const char* reason) {
    app::RequestOptions o;
    o.params = Json{{"token", app::toStd(app::appUserModel().user()->token)}};
    Json data = await(api->request(QStringLiteral("/api/v3/user/get"), o)).data();
    data["status"] = status;
    data["reason"] = reason;
    answerNextWith(std::move(data));
  }
  void confirmTop() {
    ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
    ASSERT_TRUE(click("confirm_delete_button"));
  }
};

TEST_F(MyPlansTest, DaysAreWholeDaysWithAPlusForAPart) {
  EXPECT_EQ(app::planDaysText(2592000), "30 days left");
  EXPECT_EQ(app::planDaysText(90000), "1+ days left");
  EXPECT_EQ(app::planDaysText(-5), "0 days left");
}

TEST_F(MyPlansTest, TheOrdersWithTheirDaysDatesAndTheUpgradeCard) {
  signInOn("dddddddddddddddddddddddddddddd01");
  signInOn("dddddddddddddddddddddddddddddd02");
  signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::MyPlansPageState* page = openMyPlans();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->deviceCount(), 3);
  // The waiting order was paid last, so it comes first; then the current one; then the ended.
  EXPECT_EQ(row(0).value("oid").toString(), "wait-1");
  EXPECT_EQ(row(0).value("days").toString(), "30 days left") << "a waiting order's whole time";
  EXPECT_TRUE(row(1).value("current").toBool());
  EXPECT_EQ(row(1).value("days").toString(), "1+ days left");
  EXPECT_FALSE(row(2).value("enabled").toBool());
  EXPECT_TRUE(row(0).value("payTime").toString().contains(QLatin1Char('/')));
  EXPECT_TRUE(row(2).value("payTime").toString().contains(QLatin1Char('-')));
  EXPECT_FALSE(row(1).value("tappable").toBool()) << "the current order";
  EXPECT_FALSE(row(2).value("tappable").toBool()) << "an ended order";
  EXPECT_NE(shown("upgradeCardAddDevice"), nullptr) << "the upgrade card under the current order";
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    settle();
    EXPECT_EQ(shown("myPlansHeading") != nullptr, QLatin1String(brand) == "quorvane");
    save(QStringLiteral("my_plans_") + QString::fromLatin1(brand));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // Fewer devices than are signed in: the confirmation warns; cancelling changes nothing.
  ASSERT_TRUE(click("myPlanTap_0"));
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  const QVariantList items = topDialog()->pageProperties().value("textItems").toList();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items.first().toMap().value("text").toString(), tr("switch_plan_confirm_body"));
  save("my_plans_confirm");
  ASSERT_TRUE(click("confirm_cancel_button"));
  EXPECT_TRUE(row(1).value("current").toBool());

  // Confirmed, the backend makes it current.
  ASSERT_TRUE(click("myPlanTap_0"));
  confirmTop();
  ASSERT_TRUE(until([&] { return topDialog() && !loadingShown(); }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            tr("plan_switch_success_title"));
  EXPECT_EQ(*app::appUserModel().user()->oid, "wait-1");
  EXPECT_EQ(page->currentOid(), "wait-1");
  EXPECT_FALSE(page->busy());
  EXPECT_EQ(events("switch_plan").size(), 1);
  const std::optional<Json> stored = storedUser();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->dump().find("wait-1"), std::string::npos) << "the new record is stored";
}

TEST_F(MyPlansTest, ASwitchAnsweredNotTimeDisconnectsAndSucceeds) {
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  ASSERT_NE(openMyPlans(), nullptr);
  answerNextWithRecord("fail", "not time");
  ASSERT_TRUE(click("myPlanTap_0"));
  confirmTop();
  ASSERT_TRUE(until([&] { return topDialog() && !loadingShown(); }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            tr("plan_switch_success_title"));
  EXPECT_TRUE(connection->calls.contains(QStringLiteral("disconnect")));
  EXPECT_EQ(model.user()->dataReason(), "not time");
  EXPECT_TRUE(model.isSignedIn());
}

TEST_F(MyPlansTest, ARefusedSwitchIsNeverAdopted) {
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::MyPlansPageState* page = openMyPlans();
  ASSERT_NE(page, nullptr);
  const QString before = *model.user()->oid;
  struct Case {
    const char* name;
    std::function<void()> arm;
    QString message;
  };
  for (const Case& c : {
           Case{"another user's order", [] {}, QStringLiteral("not found")},
           Case{"a refusal that carries a record",
                [&] { answerNextWithRecord("fail", "suspended"); }, QStringLiteral("suspended")},
       }) {
    SCOPED_TRACE(c.name);
    c.arm();
    if (QLatin1String(c.name) == "another user's order") {
      // The order of a second account: the backend answers as for an unknown one.
      accountsControl("add", Json{{"name", "other"},
                                  {"password", "secret-123"},
                                  {"plan_end", 86400},
                                  {"orders", Json::array({Json{{"pid", "vip-30"},
                                                               {"oid", "theirs"},
                                                               {"state", "enable"},
                                                               {"current", true}}})}});
      const app::PlanSwitchOutcome out = await(app::switchUserPlan(QStringLiteral("theirs")));
      EXPECT_EQ(out.outcome, app::PlanSwitchOutcome::Outcome::failed);
      EXPECT_EQ(app::failureMessage(out.error).value_or(QString()), c.message);
    } else {
      ASSERT_TRUE(click("myPlanTap_0"));
      confirmTop();
      ASSERT_TRUE(until([&] { return topDialog() && !loadingShown(); }));
      EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
                tr("plan_switch_failed_title"));
      EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), c.message);
      app::service<app::AppRouter>().closeAllDialogs();
      settle();
    }
    EXPECT_EQ(*model.user()->oid, before);
    EXPECT_TRUE(model.isSignedIn());
    EXPECT_FALSE(page->busy());
  }
  EXPECT_FALSE(connection->calls.contains(QStringLiteral("disconnect")));
}

TEST_F(MyPlansTest, ARejectedSessionStillEndsTheBusyStateAndTheLoadingDialog) {
  app::AppUserModel& model = signedIn();
  ASSERT_NE(loadRoot(), nullptr);
  app::MyPlansPageState* page = openMyPlans();
  ASSERT_NE(page, nullptr);
  answerNextWith(Json{{"status", "fail"}, {"reason", "invalid token"}});
  ASSERT_TRUE(click("myPlanTap_0"));
  confirmTop();
  ASSERT_TRUE(until([&] { return model.sessionRejected() || !model.user(); }));
  ASSERT_TRUE(until([&] { return !loadingShown(); }));
  EXPECT_TRUE(!myPlans() || !myPlans()->busy());
  EXPECT_TRUE(until([&] { return topDialog() != nullptr; })) << "the logged-out dialog";
}

}  // namespace

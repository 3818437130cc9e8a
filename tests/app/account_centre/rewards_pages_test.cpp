// The share page, its actions, the agent page and the points history against the development
// backend: points redeemed for oneself and as a gift card, the agent application, its
// activation, the wallet behind the account password, the withdrawal, and the history of each
// step; the pre-checks and refusals with what they lead on to; one action at a time; the
// backend's one-step checks when two calls race; the page's reloads, option repair and plan
// labels; the agent page's fill and buttons; the history's rows; the pages in the three themes.

#include "user_world.h"

#include "app/account/qr_decoder.h"
#include "app/account_centre/account_prompts.h"
#include "app/account_centre/agent_page.h"
#include "app/account_centre/share_history_page.h"
#include "app/account_centre/share_page.h"
#include "app/backend/remote_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/prices.h"
#include "app/core/models/store_credit.h"
#include "app/plans/plan_catalogue.h"
#include "app/shell/route_args.h"
#include "app/shell/share_links.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"
#include "app/shell/theme.h"

#include "qml_harness.h"
#include "store_state.h"

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

// Defined by the QML module's generated registration code, so it is declared here by hand. It must
// stay outside the unnamed namespace, or the declaration would name a different function local to
// this file.
extern void qml_register_types_Plenvik_AccountCentre();

namespace {

using usertest::UserWorld;

QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

// The backend accepts this address in an agent update, and the tests expect to read it back
// unchanged.
constexpr const char* kWallet = "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8";

// Records the pop-up ads asked for, in order with the account prompts.
class RecordingAds : public app::PopupAdService {
 public:
  void showPopupAd(QString placement) override {
    // The suffix is added if the account prompt is already open, so a single string also tells the
    // order: "redeem_point" alone means the ad came before the prompt.
    asked << placement + (app::accountPromptOpen() ? "+prompt" : "");
  }
  QStringList asked;
};

// Page states are built here without QML, while the backend runs in the same process and can be
// changed directly. Tests typically change the backend, let the client load the change, act on a
// page, wait for a dialog with waitDialog() and close it with answer(). Requests are counted from
// a lastSeq() taken just before the step under test.
class RewardsPagesTest : public UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    app::registerPlans(app::ServiceLocator::instance());
    // Copies the backend's link and switch settings straight into the remote configuration, so
    // both sides build the same links. Keys the backend does not have stay unset.
    const Json& keys = stack->state().configKeys;
    for (const char* key :
         {"referral_link", "store_credit_link", "store_credit_poster_link", "agent_feature_status"})
      if (keys.contains(key))
        app::service<app::RemoteConfig>().keyMap[QString::fromLatin1(key)] =
            backendtest::q(keys[key]);
    // Registered after the base setup so that the pages find this recorder as the ad service; the
    // fixture keeps its own reference to read what was asked.
    ads = std::make_shared<RecordingAds>();
    app::ServiceLocator::instance().registerSingleton<app::PopupAdService>(ads);
  }
  void TearDown() override {
    // Any notice still showing is taken down while the services are there, before the base class
    // ends the world.
    app::service<app::SnackBar>().hide();
    UserWorld::TearDown();
  }

  std::unique_ptr<app::SharePageState> sharePage(const QString& scrollTo = {}) {
    auto state = std::make_unique<app::SharePageState>();
    // The properties are set before componentComplete(), as QML would do it, so a section to
    // scroll to is known when the page starts.
    state->setView(&rootContext);
    state->setScrollTo(scrollTo);
    state->componentComplete();
    return state;
  }
  std::unique_ptr<app::AgentPageState> agentPage(const QVariant& onBack = {}) {
    auto state = std::make_unique<app::AgentPageState>();
    state->setView(&rootContext);
    state->setOnBack(onBack);
    state->componentComplete();
    return state;
  }
  // Returns a reference into the running backend's state, so reads through it show what the latest
  // requests changed.
  devstack::Account& account(const char* name = usertest::kDemo) {
    return stack->state().accounts.accountNamed(Json{{"account", name}});
  }
  void setScore(qint64 tenths) {
    // The score is kept in tenths of a point, so 4000 means 400 points. The refresh brings the new
    // score to the client, which would otherwise go on showing the old one.
    accountsControl("change", Json{{"account", usertest::kDemo}, {"score", tenths}});
    await(app::appUserModel().refreshStatus(app::StatusRefreshOptions{}));
  }
  // Changes the backend only. The client learns of it at its next loadAgentStatus(), and some
  // tests leave the two apart on purpose.
  void agentControl(Json body) { devstack::setAgent(stack->state(), account(), body); }
  int requestsTo(const char* path, qint64 since) {
    int n = 0;
    for (const Json& r : requests(since))
      if (backendtest::q(r.value("path", Json(""))) == QString::fromLatin1(path)) ++n;
    return n;
  }
  // The message dialogs on screen (a loading dialog without its view stays in the navigator).
  int messageDialogs() {
    int n = 0;
    for (app::RouteEntry* e : app::service<app::AppRouter>().rootNavigator()->entries())
      if (e->isDialog() && e->viewProperties().contains("title")) ++n;
    return n;
  }
  // Gives an empty string while no dialog is open, so waitDialog() can start polling before the
  // dialog appears.
  QString dialogText(const char* key) {
    app::RouteEntry* top = topDialog();
    return top ? top->viewProperties().value(QString::fromLatin1(key)).toString() : QString();
  }
  bool answer(const QVariant& result = true) {
    const bool closed = app::service<app::AppRouter>().closeDialog(result);
    // The condition is never met, so this just runs the event loop for 50 ms and lets the code
    // waiting on the dialog's result go on.
    until([] { return false; }, 50);
    return closed;
  }
  // No list load is in flight (a page made meanwhile waits for the next change to reload).
  static bool settled() {
    auto api = app::backendApi();
    for (const char* key : {"agent_status", "withdrawal_options", "planspoint", "share_history"})
      if (api->isInFlight(QString::fromLatin1(key))) return false;
    return true;
  }
  app::RouteEntry* shellTop() { return app::service<app::AppRouter>().shellNavigator()->top(); }
  bool waitDialog(const QString& title) {
    return until([&] { return dialogText("title") == title; });
  }
  Json lastHistory() {
    app::AppUserModel& m = app::appUserModel();
    await(m.loadPointsHistory());
    // The newest entry is at the front; an empty history gives a null value.
    return m.pointsHistory().empty() ? Json() : Json(m.pointsHistory().front());
  }

  std::shared_ptr<RecordingAds> ads;
};

TEST_F(RewardsPagesTest, SignedOutThePageShowsNoCodeAndAsksForAnAccount) {
  users();
  auto page = sharePage();
  EXPECT_FALSE(page->signedIn());
  EXPECT_EQ(page->uidText(), "");
  EXPECT_EQ(page->referralLinkText(), "");
  EXPECT_EQ(page->pointsBalance(), 0);
  EXPECT_EQ(page->agentState(), "inactive");
  page->sharePoster();
  ASSERT_EQ(shellTop()->name(), "sharePoster");
  // Signed out, the poster route gets no uid at all, while the link is passed as an empty string.
  EXPECT_FALSE(shellTop()->pageProperties().contains("uid"));
  EXPECT_EQ(shellTop()->pageProperties().value("referral_link").toString(), "");

  // The numbering starts here, so the final count covers only this redeem: the prompt must stop it
  // before a request goes out.
  const qint64 seq = lastSeq();
  page->confirmRedeem(QStringLiteral("plan"));
  ASSERT_TRUE(until([] { return app::accountPromptOpen(); }));
  EXPECT_EQ(ads->asked, QStringList{"redeem_point"}) << "the ad first, then the prompt";
  EXPECT_EQ(requestsTo("/api/v3/points/redeem", seq), 0);
}

TEST_F(RewardsPagesTest, RedeemForOneselfThenAsAGiftCardAndTheHistoryShowsBoth) {
  signedIn();
  setScore(4000);
  auto page = sharePage();
  ASSERT_TRUE(until([&] { return page->plans().size() == 2; }));
  EXPECT_EQ(page->pointsBalance(), 400);
  EXPECT_EQ(page->uidText(), *app::appUserModel().user()->uid);
  // The link is the configured address with the user's uid as its "u" parameter.
  EXPECT_EQ(page->referralLinkText(),
            backendtest::q(stack->state().configKeys["referral_link"]) + "?u=" + page->uidText());
  EXPECT_FALSE(page->qrSource().isEmpty());
  ASSERT_EQ(page->selectedPlanIndex(), 0) << "the first points plan is chosen";
  const size_t ordersBefore = stack->state().accounts.ordersOf(account().uid).size();

  const qint64 seq = lastSeq();
  page->confirmRedeem(QStringLiteral("plan"));
  ASSERT_TRUE(waitDialog(tr("redeem_plan_confirmation_title")));
  // Closes the dialog directly, because answer() would run the event loop for 50 ms and the redeem
  // could be over before busy() is checked.
  ASSERT_TRUE(app::service<app::AppRouter>().closeDialog(true));
  ASSERT_TRUE(page->busy());
  // A second press while the redeem runs: its confirmation, then nothing.
  page->confirmRedeem(QStringLiteral("plan"));
  ASSERT_TRUE(waitDialog(tr("redeem_plan_confirmation_title")));
  ASSERT_TRUE(app::service<app::AppRouter>().closeDialog(true));
  ASSERT_TRUE(until([&] { return dialogText("title") == tr("redeem_plan_success"); }))
      << dialogText("title").toStdString();
  // Two confirmations were accepted but one request was sent, which shows that the busy state is
  // checked after the confirmation.
  EXPECT_EQ(requestsTo("/api/v3/points/redeem", seq), 1) << "a press while busy runs nothing";
  EXPECT_EQ(stack->state().accounts.ordersOf(account().uid).size(), ordersBefore + 1)
      << "the plan is owned now";
  // 400 points less the plan's 100.
  EXPECT_EQ(page->pointsBalance(), 300) << "the status was refreshed";
  ASSERT_TRUE(answer());
  EXPECT_NE(shellTop() ? shellTop()->name() : QString(), "giftCode") << "no code: no gift page";

  // The second plan costs 199.9 points, as its history row shows below, so the 300 left are
  // enough.
  page->selectPlan(1);
  page->confirmRedeem(QStringLiteral("store_credit"));
  ASSERT_TRUE(waitDialog(tr("redeem_store_credit_confirmation_title")));
  ASSERT_TRUE(answer());
  ASSERT_TRUE(waitDialog(tr("redeem_store_credit_success")));
  // The code is taken from the backend's history and then looked for in the dialog, so both must
  // speak of the same card.
  const QString code = app::textForm(lastHistory()["cardno"]);
  ASSERT_FALSE(code.isEmpty());
  EXPECT_TRUE(dialogText("message").contains(code));
  EXPECT_EQ(dialogText("dismissLabel"), tr("redeem_store_credit_success_action_btn"));
  ASSERT_TRUE(answer());
  ASSERT_EQ(shellTop()->name(), "giftCode");
  EXPECT_EQ(shellTop()->pageProperties().value("card_no").toString(), code);
  EXPECT_EQ(shellTop()->pageProperties().value("card").value<app::StoreCredit>().number, code);

  app::ShareHistoryPageState history;
  history.setView(&rootContext);
  history.componentComplete();
  ASSERT_TRUE(until([&] { return !history.loading() && history.historyRows().rows().size() > 2; }));
  // Newest first: the gift card made last is row 0 and the plan redeemed before it is row 1. The
  // gift row carries the card's number and a code chip.
  const app::HistoryRowTexts gift = history.historyRows().rows().at(0);
  EXPECT_EQ(gift.cardNumber, code);
  EXPECT_EQ(gift.points, "-199.9");
  EXPECT_FALSE(gift.codeChip.isEmpty());
  EXPECT_EQ(history.historyRows().rows().at(1).points, "-100");
  history.openCode(0);
  EXPECT_EQ(shellTop()->pageProperties().value("card_no").toString(), code);
}

TEST_F(RewardsPagesTest, PreChecksRefuseBeforeAnyRequest) {
  signedIn();
  setScore(990);  // 99 whole points, the first plan needs 100
  auto page = sharePage();
  ASSERT_TRUE(until([&] { return page->plans().size() == 2; }));
  // Taken once the page has its plans; the two counts at the end of the test cover every step
  // between.
  const qint64 seq = lastSeq();
  page->confirmRedeem(QStringLiteral("plan"));
  ASSERT_TRUE(waitDialog(tr("point_insufficient_title")));
  EXPECT_EQ(dialogText("message"), tr("redeem_point_insufficient_msg"));
  answer();

  // An agent in review cannot withdraw: the button scrolls to the agent card and tints it.
  agentControl(Json{{"status", "in_review"}});
  await(app::appUserModel().loadAgentStatus());
  ASSERT_EQ(page->agentState(), "in_review");
  QSignalSpy scrolls(page.get(), &app::SharePageState::scrollRequested);
  // The status is checked before any confirmation, so the first dialog is already the refusal. Its
  // button is labelled with the way out, and closing it asks the view to scroll.
  page->confirmWithdrawal();
  ASSERT_TRUE(waitDialog(tr("withdraw_failed")));
  EXPECT_EQ(dialogText("message"), tr("not_active_agent_msg"));
  EXPECT_EQ(dialogText("dismissLabel"), tr("become_agent_btn"));
  answer();
  ASSERT_EQ(scrolls.size(), 1);
  EXPECT_EQ(scrolls.at(0).at(0).toString(), "agent");
  // Plays the view's part by reporting that the scroll has arrived. The tint starts from this call
  // and not from the scroll request.
  page->sectionShown(QStringLiteral("agent"));
  EXPECT_TRUE(page->agentHighlighted());
  clock->advance(app::Milliseconds(1199));
  EXPECT_TRUE(page->agentHighlighted());
  clock->advance(app::Milliseconds(1));
  EXPECT_FALSE(page->agentHighlighted()) << "tinted for 1.2 s";

  // Active with a blank wallet: the agent page.
  agentControl(Json{{"status", "active"}, {"usdt_wallet_address", "   "}});
  await(app::appUserModel().loadAgentStatus());
  page->confirmWithdrawal();
  ASSERT_TRUE(waitDialog(tr("withdraw_failed")));
  EXPECT_EQ(dialogText("message"), tr("invalid_withdrawal_info_msg"));
  answer();
  ASSERT_EQ(shellTop()->name(), "agentPage");
  // The agent page is handed a way back to this share page, used by its withdraw button.
  EXPECT_TRUE(app::isCallback(shellTop()->pageProperties().value("backCallback")));
  EXPECT_EQ(requestsTo("/api/v3/user/usdt/withdraw", seq), 0);
  EXPECT_EQ(requestsTo("/api/v3/points/redeem", seq), 0);
}

TEST_F(RewardsPagesTest, ApplyActivateSaveTheWalletBehindThePasswordAndWithdraw) {
  signedIn();
  setScore(9000);
  auto page = sharePage();
  // Waits until the page's first loads are over, so the action below works on a known agent state.
  ASSERT_TRUE(until([&] { return !page->reloadPending(); }));
  page->agentAction();  // inactive: the application, without a confirmation
  ASSERT_TRUE(until([&] { return shellTop() && shellTop()->name() == "agentPage"; }));
  EXPECT_EQ(app::service<app::SnackBar>().text(), tr("agent_apply_success"));
  EXPECT_EQ(page->agentState(), "in_review");

  // Approves the application on the backend; the client must load the status again to see it.
  agentControl(Json{{"status", "active"}});
  await(app::appUserModel().loadAgentStatus());
  // The callback is taken from the route, as the real page would get it. It leads back into the
  // share page state above, which has to stay alive for as long as the callback is used.
  auto agent = agentPage(shellTop()->pageProperties().value("backCallback"));
  EXPECT_EQ(agent->email(), "demo@example.com");
  EXPECT_EQ(agent->wallet(), "");

  // A new wallet waits for the password check; a dismissed check sends nothing.
  agent->editWallet(QString::fromLatin1(kWallet));
  agent->editEmail(QStringLiteral("sales@example.com"));
  qint64 seq = lastSeq();
  // The second call comes while the first still waits for the password check and must not start
  // another save.
  agent->save();
  agent->save();
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("purpose").toString(), "confirm");
  // An empty result means the check was dismissed: the page becomes free again and nothing is
  // sent.
  answer(QVariant());
  ASSERT_TRUE(until([&] { return !agent->busy(); }));
  EXPECT_EQ(requestsTo("/api/v3/user/agent/update", seq), 0);
  agent->save();
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  answer(true);  // the check passed
  ASSERT_TRUE(waitDialog(tr("agent_save_success_title")));
  // One request for all the presses since seq, the two ignored or dismissed ones included.
  EXPECT_EQ(requestsTo("/api/v3/user/agent/update", seq), 1);
  answer();
  EXPECT_EQ(app::appUserModel().agentStatus()->walletAddress, kWallet);

  // The same wallet again: no password asked.
  seq = lastSeq();
  // The wallet now equals the one the client knows, so the save goes straight out and the success
  // dialog is the first to open.
  agent->save();
  ASSERT_TRUE(waitDialog(tr("agent_save_success_title")));
  EXPECT_EQ(requestsTo("/api/v3/user/agent/update", seq), 1);
  answer();

  // The withdraw button goes back to the share page's withdraw section.
  QSignalSpy scrolls(page.get(), &app::SharePageState::scrollRequested);
  // Goes through the callback: the existing share page is told to scroll, and its points card
  // switches to tab 1, the withdrawal.
  agent->withdraw();
  ASSERT_EQ(scrolls.size(), 1);
  EXPECT_EQ(scrolls.at(0).at(0).toString(), "withdraw");
  EXPECT_EQ(page->pointsTabIndex(), 1);

  ASSERT_TRUE(until([&] { return page->optionSelected(); }));
  page->selectOption(1);  // w100: 100 points for 10 USDT
  seq = lastSeq();
  page->confirmWithdrawal();
  ASSERT_TRUE(waitDialog(tr("withdraw_confirmation_title")));
  answer();
  ASSERT_TRUE(waitDialog(tr("withdraw_success_title")));
  EXPECT_EQ(messageDialogs(), 1);
  EXPECT_EQ(requestsTo("/api/v3/user/usdt/withdraw", seq), 1);
  // 900 points less the 100 of the chosen option.
  EXPECT_EQ(page->pointsBalance(), 800);
  answer();
  const Json entry = lastHistory();
  // formatPrice() takes hundredths, so the 10 USDT of the option are written as 1000 below.
  EXPECT_EQ(entry["type"], "redeem_usdt");
  EXPECT_EQ(app::historyRowTexts(entry).activity,
            "Withdrawal of " + app::formatPrice(1000, QStringLiteral("usdt")));

  // Refused by the server as not qualified: the button shows the agent rules.
  agentControl(Json{{"not_qualified", true}});
  page->confirmWithdrawal();
  ASSERT_TRUE(waitDialog(tr("withdraw_confirmation_title")));
  answer();
  ASSERT_TRUE(waitDialog(tr("withdraw_failed")));
  EXPECT_EQ(dialogText("message"), tr("not_qualified_msg"));
  answer();
  EXPECT_EQ(page->rulesTabIndex(), 1);
  EXPECT_EQ(scrolls.last().at(0).toString(), "rules");
}

TEST_F(RewardsPagesTest, TheBackendSpendsOnceWhenTwoCallsRace) {
  app::AppUserModel& model = signedIn();
  setScore(1000);  // one plan of 100 points
  // Sized before the coroutines start, since they write through references; a vector that grew
  // meanwhile could move its elements.
  std::vector<app::RewardOutcome> outs(2);
  // A lambda's captures live in the lambda object and not in the coroutine, so the lambda is a
  // named local that outlasts both tasks.
  auto redeem = [&](int i) -> QCoro::Task<> {
    outs[i] = co_await model.redeemPoints(QStringLiteral("points-7"), QStringLiteral("plan"));
  };
  // Both tasks run up to their first wait before either result is looked at, so the two requests
  // are under way together.
  auto a = redeem(0);
  auto b = redeem(1);
  ASSERT_TRUE(until([&] { return a.isReady() && b.isReady(); }));
  QStringList results;
  for (const auto& o : outs) results << (o.isDone() ? "done" : app::failureText(o.error));
  // Which call wins is not fixed, so the outcomes are sorted and only the pair is compared: one
  // plan granted, one refusal.
  results.sort();
  EXPECT_EQ(results, (QStringList{"done", "not enough score"}));

  // The same race with a gift card: both calls use one code, and the later one must find it used.
  std::vector<app::RewardOutcome> cards(2);
  auto use = [&](int i) -> QCoro::Task<> {
    cards[i] = co_await app::storeModel().redeemStoreCredit(QStringLiteral("SCWELCOME003"));
  };
  auto c = use(0);
  auto d = use(1);
  ASSERT_TRUE(until([&] { return c.isReady() && d.isReady(); }));
  QStringList used;
  for (const auto& o : cards) used << (o.isDone() ? "done" : app::failureText(o.error));
  used.sort();
  EXPECT_EQ(used, (QStringList{"already used", "done"}));
}

TEST_F(RewardsPagesTest, ARefreshFailureAfterASpendIsOnlyANotice) {
  app::AppUserModel& model = signedIn();
  setScore(9000);
  // The status request right after the spend is refused.
  bool arm = false;
  // The hook that was there is still called from the new one and is put back at the end. The new
  // one refers to locals of this test, so it must not stay installed after it.
  auto previous = stack->state().accounts.onResolved;
  stack->state().accounts.onResolved = [&, previous](devstack::Account& a) {
    if (previous) previous(a);
    if (!arm) return;
    // Disarmed before the fault is set, so one arming gives one fault even if the hook runs again.
    arm = false;
    devstack::HostFault f;
    f.kind = QStringLiteral("status");
    f.status = 500;
    f.body = Json{{"error", {{"code", 500}, {"message", "status unavailable"}}}};
    // The hook runs while the spending request is being served, so a fault that fires once spares
    // that request and hits the next one, the status refresh.
    f.times = 1;
    host(hub(0))->setFault(f);
  };
  arm = true;
  const app::RewardOutcome plan =
      await(model.redeemPoints(QStringLiteral("points-7"), QStringLiteral("plan")));
  // The spend and the refresh have separate errors in the outcome: a failed refresh must not turn
  // a granted plan into a failure.
  EXPECT_TRUE(plan.isDone()) << "the plan was granted"
                             << app::failureText(plan.error).toStdString();
  EXPECT_TRUE(app::failureText(plan.refreshError).contains("status unavailable"));

  agentControl(Json{{"status", "active"}, {"usdt_wallet_address", kWallet}});
  await(model.loadAgentStatus());
  auto page = sharePage();
  ASSERT_TRUE(until([&] { return page->optionSelected(); }));
  // The page's own loads are answered first: the fault is for the request after the withdrawal.
  ASSERT_TRUE(until([&] { return settled(); }));
  arm = true;
  page->confirmWithdrawal();
  ASSERT_TRUE(waitDialog(tr("withdraw_confirmation_title")));
  answer();
  ASSERT_TRUE(waitDialog(tr("withdraw_success_title")));
  // Gives a wrong failure dialog time to appear, so that the count of one message dialog below
  // means something.
  until([] { return false; }, 200);
  EXPECT_EQ(messageDialogs(), 1) << "the success alone, no failure dialog";
  EXPECT_TRUE(app::service<app::SnackBar>().text().contains("status unavailable"));
  stack->state().accounts.onResolved = previous;
}

TEST_F(RewardsPagesTest, AnotherUserReloadsAtOnceAndTheOptionIsRepaired) {
  signedIn();
  auto page = sharePage();
  ASSERT_TRUE(until([&] { return page->optionSelected() && !page->reloadPending(); }));
  EXPECT_EQ(page->selectedOptionIndex(), 0);
  // Moves the option and the rules tab off their first positions, so the return to the start after
  // the change of user can be seen.
  page->selectOption(2);
  page->setRulesTabIndex(1);

  accountsControl("add", Json{{"name", "second1"}, {"password", "second-pass"}, {"score", 50}});
  const qint64 seq = lastSeq();
  // The page stays open while another user signs in. Both lists must be requested again at once,
  // although the last load is recent, as they belong to the user before.
  signedIn("second1", "second-pass");
  ASSERT_TRUE(until([&] {
    return requestsTo("/api/v3/user/agent/status", seq) >= 1 &&
           requestsTo("/api/v3/user/usdt/withdrawal-options", seq) >= 1;
  })) << "fetched again although fetched seconds before";
  EXPECT_EQ(page->rulesTabIndex(), 0);
  // The new account's 50 tenths are 5 points.
  EXPECT_EQ(page->pointsBalance(), 5);
  page.reset();  // one page from here on: two would share the loads of one change

  // The chosen option left the list: the first is chosen; an empty list chooses none.
  ASSERT_TRUE(until([] { return settled(); }));
  // The list shrinks to a single option the page has not seen before, so the selection has to move
  // to it.
  devstack::setWithdrawalOptions(
      stack->state().store,
      Json::array({Json{{"id", "w7"}, {"points", 7}, {"amount", 1}, {"currency", "usdt"}}}));
  ASSERT_EQ(await(app::appUserModel().loadWithdrawalOptions()), app::ListLoad::loaded);
  ASSERT_TRUE(until([] { return settled(); }));
  auto again = sharePage();
  ASSERT_TRUE(until([&] { return again->optionSelected() && settled(); }));
  EXPECT_EQ(again->options().size(), 1);
  devstack::setWithdrawalOptions(stack->state().store, Json::array());
  // The list is now empty on the backend, and the change of user makes the open page load it; the
  // page must then have no option chosen.
  accountsControl("add", Json{{"name", "third11"}, {"password", "third-pass"}});
  signedIn("third11", "third-pass");
  ASSERT_TRUE(until([&] { return !again->optionSelected() && settled(); }));
  EXPECT_TRUE(again->options().isEmpty());
}

TEST_F(RewardsPagesTest, PlanLabelsAndTheWithdrawalSwitch) {
  users();
  auto plan = [](const char* points, qint64 devices) {
    app::Plan p;
    p.name = Json{{"en", "VIP 7 days"}};
    p.link = devices;
    p.price = Json::object();
    // Without points the price stays an empty object, which is the case of a plan that cannot be
    // had for points.
    if (points) (*p.price)["points"] = points;
    return p;
  };
  // Tenths are cut and not rounded: "1999" gives 199 points and "15" gives 1, in the singular. A
  // value that is not a whole number and a device count of zero leave their part blank, but the
  // separators stay.
  EXPECT_EQ(app::pointsPlanLabel(plan("1999", 1)), "VIP 7 days · 1 device · 199 points");
  EXPECT_EQ(app::pointsPlanLabel(plan("15", 2)), "VIP 7 days · 2 devices · 1 point");
  EXPECT_EQ(app::pointsPlanLabel(plan("12.5", 0)), "VIP 7 days ·  · ");
  EXPECT_EQ(app::pointsPlanLabel(plan(nullptr, 3)), "VIP 7 days · 3 devices · ");

  auto& keys = app::service<app::RemoteConfig>().keyMap;
  // The switch is on unless it is clearly turned off. A missing key, an object without "withdraw"
  // and an unknown word all leave it on, while "off" inside the object or a bare "0" turns it off.
  const struct {
    const char* value;  // null: the key is not configured
    bool enabled;
  } cases[] = {{nullptr, true},
               {"{\"withdraw\": \"true\"}", true},
               {"{\"withdraw\": \"off\"}", false},
               {"{\"other\": 1}", true},
               {"0", false},
               {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    if (c.value)
      keys.insert("agent_feature_status", QString::fromLatin1(c.value));
    else
      keys.remove("agent_feature_status");
    EXPECT_EQ(app::withdrawalFeatureEnabled(), c.enabled);
  }
  keys.insert("agent_feature_status", "{\"withdraw\": \"false\"}");
  auto page = sharePage();
  QSignalSpy scrolls(page.get(), &app::SharePageState::scrollRequested);
  // With the feature off the page still scrolls to the section but keeps its first tab. An unknown
  // section name asks for no scroll at all.
  page->scrollToSection(QStringLiteral("withdraw"));
  EXPECT_EQ(page->pointsTabIndex(), 0) << "no withdraw tab to switch to";
  EXPECT_EQ(scrolls.size(), 1);
  page->scrollToSection(QStringLiteral("elsewhere"));
  EXPECT_EQ(scrolls.size(), 1);
}

TEST_F(RewardsPagesTest, TheAgentPageFillsOnceAndItsButtons) {
  signedIn();
  agentControl(Json{{"status", "active"}, {"email", "agent@example.com"}});
  // Unknown on opening: the user's e-mail first, then the status fills what was not edited.
  auto page = agentPage();
  EXPECT_EQ(page->email(), "demo@example.com");
  // Typed before the status request has been answered, so the answer arrives when the field
  // already differs from what the page filled in.
  page->editEmail(QStringLiteral("typed@example.com"));
  ASSERT_TRUE(until([&] { return app::appUserModel().agentStatus().has_value(); }));
  // The status is in the model already; the extra 100 ms let a late fill reach the field, should
  // there be one.
  until([] { return false; }, 100);
  EXPECT_EQ(page->email(), "typed@example.com") << "the user's typing stays";

  // Known on opening: no request, both fields from it.
  const qint64 seq = lastSeq();
  auto known = agentPage();
  EXPECT_EQ(known->email(), "agent@example.com");
  EXPECT_EQ(requestsTo("/api/v3/user/agent/status", seq), 0);

  // Both fields empty are still sent (the wallet is unchanged: no password).
  known->editEmail(QString());
  known->save();
  ASSERT_TRUE(waitDialog(tr("agent_update_failed_title")));
  EXPECT_EQ(dialogText("message"), tr("invalid_withdrawal_info_msg"));
  // The last request logged is the update, which shows that the refusal came from the backend and
  // not from a check on the page.
  const Json sent = requests(seq).back();
  EXPECT_EQ(sent["params"]["email"], "");
  EXPECT_EQ(sent["params"]["usdt_wallet_address"], "");
  answer();

  // Without a callback the withdraw button opens the share page there.
  known->withdraw();
  ASSERT_EQ(shellTop()->name(), "share");
  EXPECT_EQ(shellTop()->pageProperties().value("scrollTo").toString(), "withdraw");
  // The share poster replaces the agent page.
  app::service<app::AppRouter>().goNamed(QStringLiteral("agentPage"));
  // The depth is noted before the poster opens. An unchanged depth with a new top route means the
  // page was replaced and not covered.
  const int depth = app::service<app::AppRouter>().shellNavigator()->depth();
  app::AgentPageState shown;
  // The state gets the route entry itself as its view, so that it can tell which page to replace.
  shown.setView(app::service<app::AppRouter>().shellNavigator()->top());
  shown.componentComplete();
  shown.goToShare();
  EXPECT_EQ(shellTop()->name(), "sharePoster");
  EXPECT_EQ(app::service<app::AppRouter>().shellNavigator()->depth(), depth);
}

TEST_F(RewardsPagesTest, HistoryRowsAndTheirTexts) {
  users();
  // Each entry is followed by the texts expected from it. A missing field reads "Not set", and so
  // does a date that cannot exist, such as hour 25 or 30 February. The chip appears only for the
  // entry that has a card number.
  const struct {
    Json entry;
    const char* date;
    const char* activity;
    const char* points;
    bool chip;
  } cases[] = {
      {Json{
           {"date", "2026-05-03T12:00:00"}, {"activity", "history_user_signup"}, {"points", "+50"}},
       "2026-05-03", "A friend signed up", "+50", false},
      {Json{{"activity", "history_redeem"},
            {"activityItem", "VIP 7 days"},
            {"cardno", "SC9"},
            {"status", "enable"},
            {"points", "-100"}},
       "Not set", "Redeemed VIP 7 days", "-100", true},
      {Json{{"activity", "history_withdraw"}, {"rmb", "20"}, {"currency", "usdt"}}, "Not set",
       "Withdrawal of {usdt20}", "Not set", false},
      {Json{{"activity", "history_redeem"}, {"reward_type", "vip"}, {"activityItem", "x"}},
       "Not set", "Redeemed x", "Not set", false},
      {Json::object(), "Not set", "Not set", "Not set", false},
      {Json{{"date", "2026-05-03T25:00:00.000"}}, "Not set", "Not set", "Not set", false},
      {Json{{"date", "2026-02-30T10:00:00.000"}}, "Not set", "Not set", "Not set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity);
    const app::HistoryRowTexts row = app::historyRowTexts(c.entry);
    EXPECT_EQ(row.date, c.date);
    // The table holds a placeholder because the price text is made by formatPrice(): the entry's
    // 20 USDT are 2000 hundredths.
    EXPECT_EQ(row.activity,
              QString::fromUtf8(c.activity)
                  .replace("{usdt20}", app::formatPrice(2000, QStringLiteral("usdt"))));
    EXPECT_EQ(row.points, c.points);
    EXPECT_EQ(!row.codeChip.isEmpty(), c.chip);
  }
  EXPECT_EQ(app::historyRowTexts(cases[1].entry).codeChip, "Code SC9 · unused");
  // A time with a zone is shown on its local date.
  const QDateTime lateUtc(QDate(2026, 5, 3), QTime(23, 30), Qt::UTC);
  EXPECT_EQ(app::historyRowTexts(Json{{"date", "2026-05-03T23:30:00Z"}}).date,
            lateUtc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")));

  // Signed out: the account prompt stands in for the page.
  app::ShareHistoryPageState page;
  page.setView(&rootContext);
  page.componentComplete();
  ASSERT_TRUE(until([] { return app::accountPromptOpen(); }));
}

}  // namespace

// The pages as the user sees them: the root view offscreen, the routes opened, captured in the
// three themes.
class RewardsViewsTest : public RewardsPagesTest {
 protected:
  void SetUp() override {
    RewardsPagesTest::SetUp();
    // QML types stay registered for the life of the process, so this runs for the first test only,
    // while the base setup runs for each.
    static bool registered = false;
    if (!registered) {
      registered = true;
      qml_register_types_Plenvik_AccountCentre();
      app::registerShell(app::ServiceLocator::instance());
    }
  }
  void TearDown() override {
    // The view goes first, while the services it is bound to still exist. The theme is shared by
    // the whole process, so it is set back for the tests that follow.
    harness.reset();
    app::applyBrandTheme(QStringLiteral("quorvane"));
    RewardsPagesTest::TearDown();
  }
  QQuickItem* loadRoot(QSize size = QSize(420, 720)) {
    harness = std::make_unique<testsupport::QmlHarness>(size);
    QQuickItem* root = harness->load(QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml")));
    // ASSERT macros cannot be used in a function that returns a value, so this records the failure
    // and the callers assert on the pointer.
    EXPECT_NE(root, nullptr) << harness->warningText().toStdString();
    return root;
  }
  void open(const QString& route, const QVariantMap& extra = {}) {
    app::service<app::AppRouter>().goNamed(route, extra);
    settle();
  }
  void settle(int realMs = 400) {
    // Spends real time in the event loop, because loads and animations have to move on, and then
    // draws a frame so that the layout is up to date.
    until([] { return false; }, realMs);
    harness->capture();
  }
  QQuickItem* shown(const QString& name) const { return harness ? harness->shown(name) : nullptr; }
  void save(const QString& name) {
    harness->capture();
    harness->savePng(QStringLiteral("app.account_centre"), name);
    // Warnings are checked at each picture, so a failure points to the page just captured.
    EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
  }
  // Scrolls the share page so that the named card is at the top.
  void scrollShareTo(const char* card) {
    QQuickItem* flick = shown(QStringLiteral("shareFlick"));
    QQuickItem* target = shown(QString::fromLatin1(card));
    ASSERT_NE(flick, nullptr);
    ASSERT_NE(target, nullptr);
    // A Flickable's first child is its content item, so this position is within the content and
    // does not depend on how far the page is scrolled now.
    const qreal y = target->mapToItem(flick->childItems().first(), QPointF(0, 0)).y();
    // The furthest the content can scroll. With 1400 of content in a height of 720 it is 680, so a
    // card at 900 ends up at 680 and not at 890; content shorter than the view gives 0.
    const qreal most = flick->property("contentHeight").toReal() - flick->height();
    flick->setProperty("contentY", std::max<qreal>(0, std::min(y - 10, most)));
    settle(100);
  }
  QString decodeShownQr() {
    QQuickItem* item = shown(QStringLiteral("referralQrBox"));
    if (!item) return {};
    const QImage window = harness->capture();
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Reads the code from the rendered pixels, as a phone would. The box is rounded outwards to
    // whole pixels, so no edge of the code is cut, and an unreadable code gives an empty string.
    return app::decodeQrImage(window.copy(box.toAlignedRect())).value_or(QString());
  }
  std::unique_ptr<testsupport::QmlHarness> harness;
};

TEST_F(RewardsViewsTest, TheSharePageItsQrCodeAndTheOtherPagesInTheThreeThemes) {
  signedIn();
  agentControl(Json{{"status", "active"}, {"usdt_wallet_address", kWallet}});
  ASSERT_NE(loadRoot(), nullptr);
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    const QString b = QString::fromLatin1(brand);
    app::applyBrandTheme(b);
    open(QStringLiteral("share"));
    ASSERT_TRUE(until([&] { return shown("referralQr") != nullptr && shown("redeemPassButton"); }));
    settle();
    // Checked in each theme, because the colours of a theme could make the code unreadable.
    EXPECT_EQ(decodeShownQr(), app::referralLink(app::appUserModel().user()->uid));
    save("share_top_" + b);
    scrollShareTo("pointsCard");
    save("share_points_" + b);
    ASSERT_NE(shown("pointsTab_1"), nullptr);
    // A real click at a point inside the tab, so the view's own handling of the mouse is tested as
    // well as the state behind it.
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier,
                      shown("pointsTab_1")->mapToScene(QPointF(20, 20)).toPoint());
    ASSERT_TRUE(until([&] { return shown("withdrawButton") != nullptr; }));
    settle();
    save("share_withdraw_" + b);
    scrollShareTo("rulesCard");
    save("share_rules_" + b);
    scrollShareTo("agentCard");
    save("share_agent_" + b);

    open(QStringLiteral("shareHistory"));
    // Waits for the fourth row, so the picture is not taken of a list that is still filling.
    ASSERT_TRUE(until([&] { return shown("historyRow_3") != nullptr; }));
    settle();
    save("history_" + b);
  }
}

TEST_F(RewardsViewsTest, TheAgentPageAt350And349PointsAndAScrollToTheAgentCard) {
  signedIn();
  agentControl(Json{{"status", "active"}, {"usdt_wallet_address", kWallet}});
  // The column has 20 points of margin on each side.
  for (const auto& [width, sideBySide] : {std::pair{390, true}, std::pair{389, false}}) {
    SCOPED_TRACE(width);
    for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
      app::applyBrandTheme(QString::fromLatin1(brand));
      // The window is made anew for each width and theme, so nothing of the layout before remains.
      ASSERT_NE(loadRoot(QSize(width, 720)), nullptr);
      open(QStringLiteral("agentPage"));
      ASSERT_TRUE(until([&] { return shown("agentSaveButton") != nullptr; }));
      // The field is filled from the agent status, which may arrive after the page has opened; the
      // picture waits for it.
      ASSERT_TRUE(until([&] {
        return shown("agentWalletField") &&
               shown("agentWalletField")->property("text").toString() == kWallet;
      }));
      QQuickItem* share = shown("goToShareButton");
      QQuickItem* withdraw = shown("agentWithdrawButton");
      ASSERT_NE(share, nullptr);
      ASSERT_NE(withdraw, nullptr);
      // Equal heights in the scene mean the buttons share a row. At a window width of 390 the
      // column has 390 - 40 = 350 points and they fit; at 389 it has 349 and they are stacked.
      EXPECT_EQ(share->mapToScene({0, 0}).y() == withdraw->mapToScene({0, 0}).y(), sideBySide);
      save(QStringLiteral("agent_%1_%2").arg(width - 40).arg(QString::fromLatin1(brand)));
    }
  }

  // What the page shows is there before it opens, so its layout is final at its first frame.
  await(app::storeModel().loadPlans(QStringLiteral("point"), app::appUserModel().user()->token));
  await(app::appUserModel().loadWithdrawalOptions());
  await(app::appUserModel().loadAgentStatus());
  ASSERT_NE(loadRoot(), nullptr);
  open(QStringLiteral("share"), {{QStringLiteral("scrollTo"), QStringLiteral("agent")}});
  ASSERT_TRUE(until([&] {
    QQuickItem* card = shown("agentCard");
    // The card is white at rest, so any other colour means that the scroll has arrived and the
    // tint has begun.
    return card && card->property("color").value<QColor>() != QColor(Qt::white);
  })) << "tinted after the scroll";
  save(QStringLiteral("share_agent_tinted"));
  QQuickItem* card = shown("agentCard");
  QQuickItem* flick = shown("shareFlick");
  EXPECT_GT(flick->property("contentY").toReal(), 0);
  // The card's lower edge, measured in the visible area, must lie within its height; one point is
  // allowed for rounding.
  EXPECT_LE(card->mapToItem(flick, {0, 0}).y() + card->height(), flick->height() + 1)
      << "the agent card is in view " << flick->property("contentY").toReal() << " "
      << flick->property("contentHeight").toReal() << " " << flick->height() << " " << card->y()
      << " " << card->height();
}

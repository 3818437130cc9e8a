// The account page, its summary card and the account-manage page against the development
// backend: the greeting, the badge and its text key, the deletion button and what a confirmed
// deletion changes, the account-required prompt; the summary card in virtual time (a plan's
// last half hour, a renewal, traffic gone, taps, the points tile); the manage forms (the
// e-mail checks and suggestions, digits-only codes, the resend countdown and its labels,
// cancel, the phone's countries and its number without "+", the remembered name after a
// change, the password change behind the current password); the pages in every theme.

#include "user_world.h"

#include "app/account/account.h"
#include "app/account/contact_change_forms.h"
#include "app/account_centre/account_page.h"
#include "app/account_centre/account_prompts.h"
#include "app/backend/remote_config.h"
#include "app/backend/translations.h"
#include "app/core/core.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/shell/dialogs.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/theme.h"

#include "qml_harness.h"

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// A deletion dialog that answers as told and records its callers.
class AnsweringDeletion final : public app::AccountDeletionService {
 public:
  QCoro::Task<bool> confirmAccountDeletion(QPointer<QObject> context) override {
    ++asked;
    co_return answer;
  }
  bool answer = false;
  int asked = 0;
};

class AccountPagesTest : public UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    app::ServiceLocator& locator = app::ServiceLocator::instance();
    app::registerCore(locator);
    app::registerShell(locator);
    app::registerAccount(locator);
    app::registerAccountCentre(locator);
    await(app::BackendRemoteConfig::refresh());
    // The configuration starts a download of the language's texts; its arrival changes the
    // user model, and a page mounted before it would see a second change and ask again.
    ASSERT_TRUE(until([] {
      return !app::translationDownloadInFlight(app::service<app::LocaleModel>().language());
    }));
  }
  // Closes the prompt and lets it end (its page leaves after 350 ms), so that the next prompt
  // may show.
  void closePrompt() {
    app::service<app::AppRouter>().closeAllDialogs();
    for (int i = 0; i < 5; ++i) clock->advance(app::Milliseconds(100));
    ASSERT_TRUE(until([] { return !app::accountPromptOpen(); }));
  }
  template <typename State>
  std::unique_ptr<State> mounted() {
    auto state = std::make_unique<State>();
    state->classBegin();
    state->componentComplete();
    return state;
  }
  static QString tr(const char* key) {
    return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
  }
  QString dialogTitle() {
    app::RouteEntry* top = topDialog();
    return top ? top->viewProperties().value(QStringLiteral("title")).toString() : QString();
  }
  // The parameters of the last request to a path.
  Json lastParams(const std::string& path) const {
    Json found;
    for (const Json& r : requests())
      if (r.value("path", std::string()) == path) found = r["params"];
    return found;
  }
  // A record of a signed-in user with these changes, adopted and announced.
  void adopt(app::AppUserModel& model, const std::function<void(app::UserRecord&)>& change) {
    app::UserRecord record = *model.user();
    change(record);
    model.setUser(record);
    model.notifyListeners();
  }
};

// --- the account page ---------------------------------------------------------------------

TEST_F(AccountPagesTest, TheGreetingAndTheBadgeFollowTheRecord) {
  app::AppUserModel& model = signedIn();
  auto page = mounted<app::AccountPageState>();
  EXPECT_EQ(page->userName(), "demo");
  EXPECT_EQ(page->userType(), "vip");
  EXPECT_EQ(page->badgeKind(), "vip");
  EXPECT_TRUE(page->deletionOffered()) << "the backend's flag is on";
  struct Case {
    const char* name;
    std::optional<QString> userName;
    QString type;
    const char* shownName;
    const char* badge;
  };
  const std::vector<Case> cases = {
      {"a phone number as the name", QStringLiteral("+86 138 0013 8000"), "regular", "13800138000",
       "regular"},
      {"a third tier", QStringLiteral("walker"), "platinum", "walker", "free"},
      {"no type", QStringLiteral("walker"), "", "walker", "free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adopt(model, [&](app::UserRecord& r) {
      r.name = c.userName;
      r.type = c.type;
    });
    EXPECT_EQ(page->userName(), c.shownName);
    EXPECT_EQ(page->badgeKind(), c.badge);
    EXPECT_EQ(page->userType(), c.type.isEmpty() ? QStringLiteral("free") : c.type)
        << "the text key is the type followed by _user";
  }
  EXPECT_EQ(dialogTitle(), QString()) << "a signed-in user gets no prompt";

  // The remote flag is read once per page: off, a new page offers no deletion.
  stack->state().configKeys["acc_deletion_status"] = "{\"status\": \"false\"}";
  await(app::BackendRemoteConfig::refresh());
  EXPECT_FALSE(mounted<app::AccountPageState>()->deletionOffered());
  EXPECT_TRUE(page->deletionOffered()) << "the page shown keeps what it read";
}

TEST_F(AccountPagesTest, AVisitorIsAskedToSignInAfterTheFirstFrame) {
  users();
  auto page = mounted<app::AccountPageState>();
  EXPECT_EQ(page->userName(), "");
  EXPECT_EQ(page->userType(), "free");
  EXPECT_EQ(page->badgeKind(), "free");
  EXPECT_EQ(dialogTitle(), QString()) << "not before the frame";
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(dialogTitle(), tr("account_required_title"));
  closePrompt();

  // A guest: the guest's access type decides the badge.
  app::UserRecord guest;
  guest.uid = QStringLiteral("77");
  guest.token = QStringLiteral("guest-token");
  guest.type = QStringLiteral("regular");
  app::appUserModel().setUser(guest);
  app::appUserModel().notifyListeners();
  EXPECT_EQ(page->badgeKind(), "regular");
  EXPECT_EQ(page->userName(), "");
}

TEST_F(AccountPagesTest, AConfirmedDeletionKeepsThePromptAway) {
  auto deletion = std::make_shared<AnsweringDeletion>();
  app::ServiceLocator::instance().forget<app::AccountDeletionService>();
  app::ServiceLocator::instance().registerSingleton<app::AccountDeletionService>(deletion);
  app::AppUserModel& model = signedIn();

  // Cancelled: nothing changes, a later sign-out still asks.
  auto page = mounted<app::AccountPageState>();
  page->deleteAccount();
  ASSERT_TRUE(until([&] { return deletion->asked == 1; }));
  EXPECT_FALSE(page->deletionConfirmed());
  awaitDone(model.signOut());
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(dialogTitle(), tr("account_required_title"));
  closePrompt();
  page.reset();

  // Confirmed: the sign-out that follows the deletion leaves the page without a prompt.
  signedIn();
  auto second = mounted<app::AccountPageState>();
  deletion->answer = true;
  second->deleteAccount();
  ASSERT_TRUE(until([&] { return second->deletionConfirmed(); }));
  awaitDone(model.signOut());
  for (int i = 0; i < 5; ++i) clock->advance(app::Milliseconds(100));
  EXPECT_EQ(topDialog(), nullptr);
  EXPECT_EQ(second->badgeKind(), "free");
  EXPECT_EQ(second->userName(), "");
}

// --- the summary card ---------------------------------------------------------------------

TEST_F(AccountPagesTest, TheSummaryCardCountsTheLastHourAndFollowsARenewal) {
  app::AppUserModel& model = signedIn();
  adopt(model, [&](app::UserRecord& r) { r.endTime = clock->now().addSecs(30 * 60); });
  auto card = mounted<app::AccountSummaryCardState>();
  EXPECT_FALSE(card->expired());
  EXPECT_FALSE(card->showDataLeft()) << "the expiry view";
  EXPECT_TRUE(card->minuteTimerRunning());
  EXPECT_EQ(card->points(), 123);
  EXPECT_EQ(card->endTime(), clock->now().addSecs(30 * 60).toString("HH:mm"));
  int ticks = 0;
  while (!card->expired() && ticks < 40) {
    clock->advance(app::Milliseconds(60000));
    ++ticks;
  }
  EXPECT_TRUE(card->expired()) << "the date turns red";
  EXPECT_GE(ticks, 29);
  EXPECT_LE(ticks, 30);
  EXPECT_FALSE(card->minuteTimerRunning());

  // A renewal while the card is shown clears the red (and a month left needs no minute timer).
  adopt(model, [&](app::UserRecord& r) { r.endTime = clock->now().addDays(30); });
  EXPECT_FALSE(card->expired());
  EXPECT_FALSE(card->minuteTimerRunning());

  // Two taps return to the first view.
  card->toggle();
  EXPECT_TRUE(card->showDataLeft());
  card->toggle();
  EXPECT_FALSE(card->showDataLeft());

  // Traffic gone while the plan runs: the data view, "0 B" in red, whatever was chosen.
  adopt(model, [&](app::UserRecord& r) { r.flow = 0.0; });
  EXPECT_TRUE(card->showDataLeft());
  EXPECT_TRUE(card->noData());
  EXPECT_EQ(card->dataLeft(), "0 B");
  // The plan ended with data left: the expiry view in red.
  adopt(model, [&](app::UserRecord& r) {
    r.flow = 1e9;
    r.endTime = clock->now().addSecs(-10);
  });
  EXPECT_FALSE(card->showDataLeft());
  EXPECT_TRUE(card->expired());
  EXPECT_FALSE(card->noData());

  // The points tile replaces the page with "share".
  card->openShare();
  ASSERT_TRUE(until([&] { return app::service<app::AppRouter>().currentPath() == "/share"; }));
}

TEST_F(AccountPagesTest, TheSummaryCardWithoutARecord) {
  users();
  auto card = mounted<app::AccountSummaryCardState>();
  EXPECT_EQ(card->endDate(), "") << "the view shows not_applicable";
  EXPECT_EQ(card->points(), 0);
  EXPECT_TRUE(card->expired());
  EXPECT_TRUE(card->noData());
  EXPECT_FALSE(card->showDataLeft()) << "both ran out: the view stays";
}

// --- the account-manage page --------------------------------------------------------------

TEST_F(AccountPagesTest, TheEmailFormChecksSuggestsAndCountsDown) {
  signedIn();
  auto form = mounted<app::EmailChangePageState>();
  EXPECT_EQ(form->currentValue(), "demo@example.com");
  EXPECT_FALSE(form->editing());
  form->toggleEditor();
  EXPECT_TRUE(form->editing());

  // The format check from the first edit, as typed; the request uses the trimmed text.
  EXPECT_EQ(form->contactError(), "");
  form->setNewContact(QStringLiteral("w"));
  EXPECT_EQ(form->contactError(), tr("email_invalid"));
  form->setNewContact(QStringLiteral(" walker@example.com "));
  EXPECT_EQ(form->contactError(), tr("email_invalid")) << "blanks around it count here";
  form->setNewContact(QStringLiteral("walker@example.com"));
  EXPECT_EQ(form->contactError(), "");
  // A confirmation that differs by letter case alone.
  form->setConfirmation(QStringLiteral("Walker@example.com"));
  EXPECT_EQ(form->confirmationError(), tr("email_mismatch"));
  form->setPassword(QString::fromLatin1(usertest::kDemoPassword));
  form->sendCode();
  ASSERT_TRUE(until([&] { return !form->busy(); }));
  EXPECT_FALSE(form->codeSent());
  EXPECT_EQ(topDialog()->viewProperties().value("message").toString(), tr("email_mismatch"));
  app::service<app::AppRouter>().closeAllDialogs();

  // Suggestions: every domain that holds the typed part from the at sign on, any case.
  const QStringList offered = form->emailSuggestions(QStringLiteral("walker@G"));
  ASSERT_FALSE(offered.isEmpty());
  for (const QString& s : offered) EXPECT_TRUE(s.contains("@g", Qt::CaseInsensitive));
  EXPECT_EQ(form->completedEmail(QStringLiteral("walker@G"), offered.first()),
            QStringLiteral("walker") + offered.first());
  EXPECT_TRUE(form->emailSuggestions(QStringLiteral("walker")).isEmpty());

  // The code: digits only, a pasted code keeps its digits.
  form->setCode(QStringLiteral(" 12-3a4 "));
  EXPECT_EQ(form->code(), "1234");

  // The countdown and its labels; cancel stops it, a new request starts from 60 again.
  form->setConfirmation(QStringLiteral("walker@example.com"));
  form->sendCode();
  EXPECT_EQ(form->resendLabel(), QStringLiteral("60") + tr("second_unit"));
  EXPECT_FALSE(form->canResend());
  ASSERT_TRUE(until([&] { return form->codeSent(); }, 10000));
  const int left = form->countdown();
  clock->advance(app::Milliseconds(1000));
  EXPECT_EQ(form->countdown(), left - 1);
  EXPECT_EQ(form->resendLabel(), QString::number(left - 1) + tr("second_unit"));
  form->toggleEditor();
  EXPECT_FALSE(form->editing());
  EXPECT_FALSE(form->codeSent()) << "opened again it shows code_send";
  const int stopped = form->countdown();
  clock->advance(app::Milliseconds(3000));
  EXPECT_EQ(form->countdown(), stopped) << "the countdown stopped";
  EXPECT_TRUE(form->newContact().isEmpty());
  form->toggleEditor();
  form->setNewContact(QStringLiteral("walker@example.com"));
  form->setConfirmation(QStringLiteral("walker@example.com"));
  form->setPassword(QString::fromLatin1(usertest::kDemoPassword));
  form->sendCode();
  EXPECT_EQ(form->countdown(), app::kResendCountdownSeconds);
  ASSERT_TRUE(until([&] { return !form->busy(); }));
  // Down to 0: "code_resend" and enabled.
  for (int i = 0; i < app::kResendCountdownSeconds; ++i) clock->advance(app::Milliseconds(1000));
  EXPECT_TRUE(form->canResend());
  EXPECT_EQ(form->resendLabel(), tr("code_resend"));
}

TEST_F(AccountPagesTest, AnAddressChangeRemembersTheRefreshedName) {
  signedIn();
  auto form = mounted<app::EmailChangePageState>();
  form->toggleEditor();
  const QString address = QStringLiteral("walker@example.com");
  form->setNewContact(address);
  form->setConfirmation(address);
  form->setPassword(QString::fromLatin1(usertest::kDemoPassword));
  form->sendCode();
  ASSERT_TRUE(until([&] { return form->codeSent(); }));
  const auto* entry = stack->state().accountAreas.codes.last(QStringLiteral("contact"), QString());
  ASSERT_NE(entry, nullptr);
  form->setCode(entry->code);
  form->submit();
  ASSERT_TRUE(until([&] { return !form->busy() && !form->editing(); }));
  EXPECT_EQ(form->currentValue(), address) << "the refreshed record's address";
  EXPECT_EQ(dialogTitle(), app::service<app::LocaleModel>().translateFirst(
                               {QStringLiteral("email_update_success_title"),
                                QStringLiteral("update_success_title")}));
  const QString name = *app::appUserModel().user()->name;
  ASSERT_TRUE(until([&] {
    return await(app::secureStoreRead(QStringLiteral("username"))) == std::optional(name);
  }));
}

TEST_F(AccountPagesTest, ThePhoneFormOffersCnAndSendsTheNumberWithoutPlus) {
  stack->state().configKeys.erase("phone_countries");
  stack->state().configKeys.erase("default_iso_code");
  await(app::BackendRemoteConfig::refresh());
  signedIn();
  auto form = mounted<app::PhoneChangePageState>();
  EXPECT_EQ(form->phoneIsoCode(), "CN") << "CN whatever the device's region";
  const QVariantList rows = form->phoneCountryRows(QString());
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.first().toMap().value("code").toString(), "CN");
  form->toggleEditor();
  form->editPhone(QStringLiteral("13900139000"), 11);
  EXPECT_EQ(form->phoneText(), "13900139000");
  form->setPassword(QString::fromLatin1(usertest::kDemoPassword));
  form->sendCode();
  ASSERT_TRUE(until([&] { return !form->busy(); }));
  EXPECT_EQ(lastParams("/api/v3/users/contact/verify/send")["contact"], "8613900139000");
  form->toggleEditor();
  EXPECT_EQ(form->phoneText(), "") << "cancel empties the number";
  EXPECT_EQ(form->phoneIsoCode(), "CN") << "and keeps the country";
}

TEST_F(AccountPagesTest, ThePasswordChangesOnlyBehindTheCurrentOne) {
  signedIn();
  const QString saved = QString::fromLatin1(usertest::kDemoPassword);
  ASSERT_TRUE(await(app::secureStoreWrite(QStringLiteral("password"), saved)));
  auto form = mounted<app::PasswordChangePageState>();
  form->toggleEditor();
  const qint64 seq = lastSeq();
  form->setCurrentPassword(QStringLiteral("not the password"));
  form->setNewPassword(QStringLiteral(" new pass "));
  form->submit();
  ASSERT_TRUE(until([&] { return !form->busy(); }));
  EXPECT_EQ(dialogTitle(), app::service<app::LocaleModel>().translateFirst(
                               {QStringLiteral("password_update_failed_title"),
                                QStringLiteral("update_failed_title")}));
  for (const Json& r : requests(seq))
    EXPECT_NE(r.value("path", std::string()), "/api/v3/users/password/reset")
        << "nothing is sent with a wrong current password";
  EXPECT_EQ(await(app::secureStoreRead(QStringLiteral("password"))), std::optional(saved));
  app::service<app::AppRouter>().closeAllDialogs();

  form->setCurrentPassword(saved);
  form->setNewPassword(QStringLiteral(" new pass "));
  form->submit();
  ASSERT_TRUE(until([&] { return !form->editing(); }));
  EXPECT_EQ(lastParams("/api/v3/users/password/reset")["new_password"], "(hidden)")
      << "the backend's log hides it";
  EXPECT_EQ(await(app::secureStoreRead(QStringLiteral("password"))),
            std::optional(QStringLiteral(" new pass ")))
      << "saved as typed, blanks included";
  awaitDone(app::appUserModel().signOut());
  EXPECT_EQ(await(app::secureStoreRead(QStringLiteral("password"))), std::nullopt)
      << "gone with the sign-out";
}

TEST_F(AccountPagesTest, TheManagePageAsksAVisitorToSignIn) {
  users();
  auto page = mounted<app::AccountManagePageState>();
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(dialogTitle(), tr("account_required_title"));
  closePrompt();
}

// --- the pages in every theme -------------------------------------------------------------

TEST_F(AccountPagesTest, ThePagesInEveryTheme) {
  app::AppUserModel& model = signedIn();
  adopt(model, [&](app::UserRecord& r) { r.endTime = clock->now().addSecs(20 * 60); });
  testsupport::QmlHarness harness;
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    QQuickItem* page = harness.load(QUrl("qrc:/qt/qml/Plenvik/AccountCentre/AccountPage.qml"));
    ASSERT_NE(page, nullptr) << harness.warningText().toStdString();
    EXPECT_TRUE(harness.text("accountGreeting").contains("demo"));
    EXPECT_EQ(harness.text("accountTypeText"), tr("vip_user"));
    EXPECT_TRUE(harness.item("delete_account_button")->isVisible());
    EXPECT_FALSE(harness.text("summaryEndDate").isEmpty());
    harness.savePng("app.account_centre", QStringLiteral("account_page_%1").arg(brand));
    EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();

    QQuickItem* manage =
        harness.load(QUrl("qrc:/qt/qml/Plenvik/AccountCentre/AccountManagePage.qml"));
    ASSERT_NE(manage, nullptr) << harness.warningText().toStdString();
    harness.savePng("app.account_centre", QStringLiteral("account_manage_%1").arg(brand));
    // The e-mail editor open, with a code sent.
    auto* email =
        qobject_cast<app::EmailChangePageState*>(manage->property("emailForm").value<QObject*>());
    ASSERT_NE(email, nullptr);
    email->toggleEditor();
    email->setNewContact(QStringLiteral("walker@g"));
    email->setConfirmation(QStringLiteral("walker@example.com"));
    harness.savePng("app.account_centre", QStringLiteral("account_manage_email_%1").arg(brand));
    email->setNewContact(QStringLiteral("walker@example.com"));
    email->setPassword(QString::fromLatin1(usertest::kDemoPassword));
    email->sendCode();
    ASSERT_TRUE(until([&] { return email->codeSent(); }));
    app::service<app::AppRouter>().closeAllDialogs();
    auto* password = qobject_cast<app::PasswordChangePageState*>(
        manage->property("passwordForm").value<QObject*>());
    ASSERT_NE(password, nullptr);
    password->toggleEditor();
    harness.savePng("app.account_centre", QStringLiteral("account_manage_code_%1").arg(brand));
    EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();
    email->resetForm();
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

}  // namespace

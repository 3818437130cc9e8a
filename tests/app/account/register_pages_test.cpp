// The code-request and register pages in the application's root against the development
// backend: the sign-up a new user makes from the login page, the return after success, the
// method rule, the code countdown, the phone field's rules and the action button.

#include "account_pages_world.h"

#include "app/account/account.h"
#include "app/account/account_operations.h"
#include "app/account/code_request_page_state.h"
#include "app/account/phone_number_input.h"
#include "app/account/register_page_state.h"
#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/screens/screens.h"
#include "app/screens/splash_screen.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "platform/applinks/app_links.h"
#include "qml_harness.h"

#include <QQmlProperty>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace accounttest {
namespace {

// Adds to the base world a fixed region and lookups for the two pages. The lookups search the live
// item tree, so a test asks for a page's state after its route is pushed, and asks again once
// another page of the same kind has taken its place.
class RegisterPagesTest : public AccountPagesWorld {
 protected:
  // The locale goes in after the base set-up and before a test opens a page, so a page that asks
  // for the region gets CN whatever machine runs the tests.
  void SetUp() override {
    AccountPagesWorld::SetUp();
    // The machine's locale, in the region CN.
    struct InChina final : app::SystemLocale {
      QString territoryCode() const override { return QStringLiteral("CN"); }
    };
    app::ServiceLocator::instance().registerSingleton<app::SystemLocale>(
        std::make_shared<InChina>());
  }

  // Finds the page item by object name and reads its "state" property as a T pointer. The page
  // appears some time after the push, so the search is repeated inside settle until the state is
  // there and mounted. A page that never turns up, or a state of another type, gives null, which
  // is why callers assert before they use the result.
  template <typename T>
  T* pageState(const char* objectName) {
    T* state = nullptr;
    settle([&] {
      QQuickItem* page = findItem(harness->root(), QString::fromLatin1(objectName));
      state = page ? page->property("state").value<T*>() : nullptr;
      return state != nullptr && state->isMounted();
    });
    return state;
  }
  app::CodeRequestPageState* codePage() {
    return pageState<app::CodeRequestPageState>("codeRequestPage");
  }
  app::RegisterPageState* registerPage() {
    return pageState<app::RegisterPageState>("registerPage");
  }
  // Looked up anew at each call, since pages come and go. The result is null when the tree holds
  // no item of that name.
  QQuickItem* item(const char* name) {
    return findItem(harness->root(), QString::fromLatin1(name));
  }
  // Reads the newest code of that purpose straight from the development backend's state, in place
  // of the mail or message a user would get. Without such a code the result is a null string, and
  // the sign-up that uses it fails.
  QString lastCode(const char* purpose) {
    const auto* entry =
        stack->state().accountAreas.codes.last(QString::fromLatin1(purpose), QString());
    return entry ? entry->code : QString();
  }
  // Lets the page's opening refresh finish.
  void opened() {
    settle();
    settle();
  }
};

// Follows the whole path by pressing the real buttons, so it also covers the wiring between button
// and page state that tests calling submit() pass by. recordPopupAds comes first because the last
// check reads what it has gathered by then.
TEST_F(RegisterPagesTest, ANewUserSignsUpFromTheLoginPageAndLandsWhereTheLoginPageWasOpened) {
  recordPopupAds();
  router().pushNamed(QStringLiteral("menu"));
  router().pushNamed(QStringLiteral("login"));
  settle();
  ASSERT_TRUE(clickItem(item("register_button")));
  app::CodeRequestPageState* code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  // The login page stays in the stack below the code page. The pages are taken off together only
  // after the sign-up succeeds.
  EXPECT_EQ(shellNames(), (QStringList{"home", "menu", "login", "code"}));
  EXPECT_EQ(code->method(), QStringLiteral("email"));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    settle();
    harness->savePng(QStringLiteral("app.account"), QStringLiteral("code_page-%1").arg(theme));
  }
  // The loop leaves tivara applied, so quorvane is put back before the submit button is clicked.
  app::applyBrandTheme(QStringLiteral("quorvane"));
  settle();
  code->setEmailText(QStringLiteral("walker@example.com"));
  EXPECT_EQ(code->mainButtonLabel(), tr("code_send"));
  ASSERT_TRUE(clickItem(item("verification_submit_button")));
  // Waiting for the first request and then comparing with exactly 1 tells a missing request from a
  // doubled one.
  settle([&] { return countRequests("/api/v3/send_verification/signup") > 0; });
  EXPECT_EQ(countRequests("/api/v3/send_verification/signup"), 1);
  // The sent dialog names where the code went; closing it opens the register page.
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("email_code_send_success"));
  EXPECT_TRUE(topDialog()->pageProperties().value("message").toString().contains(
      QStringLiteral("walker@example.com")));
  // The page goes on to the register page only when its dialog closes, so the test has to close it
  // before looking for the next page.
  router().closeDialog(true);
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  EXPECT_EQ(shellNames(), (QStringList{"home", "menu", "login", "code", "register"}));
  EXPECT_EQ(reg->method(), QStringLiteral("email"));
  EXPECT_EQ(reg->emailText(), QStringLiteral("walker@example.com"));
  // The code page handed over the method and the address, as checked above. The code and the
  // password are what is left to fill in.
  reg->setCodeText(lastCode("signup"));
  reg->setPasswordText(QStringLiteral("walker-pass"));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    settle();
    harness->savePng(QStringLiteral("app.account"), QStringLiteral("register_page-%1").arg(theme));
  }
  // The bottom bar of the Tivara theme covers the end of the form.
  app::applyBrandTheme(QStringLiteral("quorvane"));
  settle();
  ASSERT_TRUE(clickItem(item("register_submit_button")));
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("register_success_title"));
  // Checked while the success dialog is still up: the password is stored by the time the dialog
  // shows, not after it closes.
  EXPECT_EQ(secure("password"), QStringLiteral("walker-pass")) << "remembered only once signed in";
  router().closeDialog(true);
  // One closed dialog takes the stack from five names to two: register, code and login go, and the
  // user is back on the menu from which the login page was opened.
  ASSERT_TRUE(settle([&] {
    return shellNames() == QStringList{"home", "menu"};
  })) << shellNames().join(",").toStdString();
  EXPECT_TRUE(app::userModel().isSignedIn());
  EXPECT_EQ(secure("username"), QStringLiteral("walker@example.com"));
  const auto signUps = events(QStringLiteral("sign_up"));
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(signUps.size(), 1);
  EXPECT_EQ(signUps[0]["method"], "email");
  EXPECT_EQ(offeredAds, QStringList{"signup"});
}

// Each case builds a stack, signs up a fresh account on its register page and compares what is
// left. With prev "login" the register, code and login pages close, with "code" the register and
// code pages, and without prev just the register page, so the three cases all end on the menu.
TEST_F(RegisterPagesTest, AfterSuccessThePagesCloseDownToPrev) {
  struct Case {
    std::optional<QString> prev;  // what the register page is opened with
    QStringList before, after;
  } cases[] = {
      {QStringLiteral("login"), {"home", "menu", "login", "code", "register"}, {"home", "menu"}},
      {QStringLiteral("code"), {"home", "menu", "code", "register"}, {"home", "menu"}},
      {std::nullopt, {"home", "menu", "register"}, {"home", "menu"}},
  };
  // Numbers the accounts returner1 to returner3. The backend lives through the whole test, so an
  // address used again would already be signed up.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev.value_or("none").toStdString());
    while (router().shellNavigator()->canPop()) router().shellNavigator()->pop();
    settle();
    // The account routes are for signed-out users.
    if (app::userModel().isSignedIn()) awaitDone(app::userModel().signOut());
    // mid(1, size - 2) drops "home", which is already there, and "register", which is pushed below
    // with its own arguments. For the first case, five names become menu, login and code; for the
    // last, three names become menu alone. The code page is told prev "login" just in the first
    // case.
    for (const QString& name : c.before.mid(1, c.before.size() - 2))
      router().pushNamed(name, name == "code" && c.prev == QStringLiteral("login")
                                   ? QVariantMap{{"prev", "login"}}
                                   : QVariantMap{});
    const QString account = QStringLiteral("returner%1@example.com").arg(++n);
    app::VerificationCodeRequest request;
    request.kind = QStringLiteral("email");
    request.account = account;
    // The code is requested through the operation itself, as the last case has no code page to
    // send it from. It has to be issued before the arguments are built, since lastCode reads it
    // there.
    await(app::sendVerificationCode(app::userModel(), request));
    // With the address and the code handed over as arguments, the password is the one field the
    // test still fills in.
    QVariantMap args{{"accType", "email"}, {"name", account}, {"code", lastCode("signup")}};
    if (c.prev) args.insert(QStringLiteral("prev"), *c.prev);
    router().pushNamed(QStringLiteral("register"), args);
    app::RegisterPageState* reg = registerPage();
    ASSERT_NE(reg, nullptr);
    opened();
    EXPECT_EQ(shellNames(), c.before);
    reg->setPasswordText(QStringLiteral("returner-pass"));
    reg->submit();
    ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
    router().closeDialog(true);
    ASSERT_TRUE(settle([&] { return shellNames() == c.after; }))
        << shellNames().join(",").toStdString();
  }
}

// Covers when the code page sends a request and when it moves on without one. The request count is
// the measure: 1 after two quick presses, still 1 after a press for the same account, and 2 once
// the field was edited.
TEST_F(RegisterPagesTest, ASecondPressForAnUneditedAccountGoesOnAndOverLimitOpensTheRegisterPage) {
  router().pushNamed(QStringLiteral("code"));
  app::CodeRequestPageState* code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  code->setEmailText(QStringLiteral("presser@example.com"));
  // The second call comes before the event loop has run, so the first is still under way. The
  // count of 1 below shows that it sent nothing.
  code->submit();
  code->submit();  // busy: ignored
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return shellNames().endsWith(QStringLiteral("register")); }));
  EXPECT_EQ(countRequests("/api/v3/send_verification/signup"), 1);
  // Popping uncovers the same code page, so the pointer taken at the start still holds and the
  // page still remembers the account it sent a code for.
  router().shellNavigator()->pop();
  settle();
  EXPECT_EQ(code->mainButtonLabel(), tr("next_step"));
  code->submit();  // unedited: straight on, no request
  ASSERT_TRUE(settle([&] { return shellNames().endsWith(QStringLiteral("register")); }));
  EXPECT_EQ(countRequests("/api/v3/send_verification/signup"), 1);
  router().shellNavigator()->pop();
  settle();
  // The text ends up as it was, but the page goes by the edit and not by comparing texts. The next
  // press therefore sends a request again.
  code->setEmailText(QStringLiteral("presser2@example.com"));
  code->setEmailText(QStringLiteral("presser@example.com"));  // changed back: still edited
  // The refusal has to be in place before the press. The refused request still reaches the
  // backend, which is why the count below rises from 1 to 2.
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/send_verification/signup"),
                                              {QStringLiteral("over limit"), 1});
  code->submit();
  ASSERT_TRUE(settle([&] { return shellNames().endsWith(QStringLiteral("register")); }));
  EXPECT_EQ(countRequests("/api/v3/send_verification/signup"), 2);
  EXPECT_EQ(topDialog(), nullptr) << "over limit opens the register page without a dialog";
}

// The countdown follows the test's own clock, so a minute passes in one call. An email code starts
// it at 60 seconds and a picture code for a user name at 2.
TEST_F(RegisterPagesTest, TheResendCountdownRunsInVirtualTime) {
  struct Case {
    const char* accType;
    const char* account;
    int seconds;
  } cases[] = {{"email", "counter@example.com", 60}, {"username", "counter.user", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accType);
    // An email account is passed under "name" and a user name under "username". The std::string
    // makes the comparison one of text; two plain character pointers would be compared by address.
    router().pushNamed(
        QStringLiteral("register"),
        QVariantMap{{"accType", c.accType},
                    {c.accType == std::string("email") ? "name" : "username", c.account}});
    app::RegisterPageState* reg = registerPage();
    ASSERT_NE(reg, nullptr);
    opened();
    EXPECT_EQ(reg->countdown(), 0) << "the resend control is usable at once";
    reg->resendCode();
    // Read straight after the call: the count starts with the press and does not wait for the
    // answer.
    EXPECT_EQ(reg->countdown(), c.seconds);
    settle([&] { return !reg->captchaLoading(); });
    // A dialog the resend has opened is cleared away here, so that the page can be popped at the
    // end of the case.
    router().closeAllDialogs();
    clock->advance(app::Milliseconds(1000));
    EXPECT_EQ(reg->countdown(), c.seconds - 1);
    // Runs off the rest: 59 seconds for the email case and 1 for the user name, after the one
    // second already taken above.
    clock->advance(app::Milliseconds(1000 * (c.seconds - 1)));
    EXPECT_EQ(reg->countdown(), 0);
    EXPECT_EQ(reg->resendLabel(), tr("code_resend"));
    router().shellNavigator()->pop();
    settle();
  }
  // "over limit" keeps counting and says so; any other refusal ends the countdown.
  router().pushNamed(QStringLiteral("register"),
                     QVariantMap{{"accType", "email"}, {"name", "limited@example.com"}});
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  auto& refusals = stack->state().accountAreas.refusals;
  refusals.insert(QStringLiteral("/api/v3/send_verification/signup"),
                  {QStringLiteral("over limit"), 1});
  reg->resendCode();
  ASSERT_TRUE(settle([&] { return !reg->captchaLoading() && topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), tr("code_over_limit"));
  router().closeAllDialogs();
  clock->advance(app::Milliseconds(1000));
  // The count started at 60, the refusal left it alone and one second has passed. A count ended or
  // restarted by the refusal would not give 59.
  EXPECT_EQ(reg->countdown(), 59);
  refusals.insert(QStringLiteral("/api/v3/send_verification/signup"),
                  {QStringLiteral("sms server timeout"), 1});
  reg->resendCode();
  // The earlier dialog was closed above, so the one awaited here belongs to the second refusal.
  ASSERT_TRUE(settle([&] { return !reg->captchaLoading() && topDialog() != nullptr; }));
  EXPECT_EQ(reg->countdown(), 0);
  router().closeAllDialogs();
}

TEST_F(RegisterPagesTest, TheMethodRuleAndTheKindCorrection) {
  // This refresh uses up the one allowed per minute. The pages then make none of their own, which
  // would overwrite the keys set by hand in the loop.
  await(app::BackendRemoteConfig::refresh());
  struct Case {
    const char* what;
    Json config;  // remote keys
    QVariantMap args;
    const char* codeMethod;
    const char* registerKind;  // the register page opened with the same arguments
  } cases[] = {
      {"everything off",
       Json{{"phone_register_status", "false"}, {"username_register_status", "false"}},
       {},
       "email",
       "email"},
      {"a plain name", Json::object(), {{"name", "plainname"}}, "username", "email"},
      {"an address", Json::object(), {{"name", "a@example.com"}}, "email", "email"},
      {"default phone", Json{{"default_register_method", "phone"}}, {}, "phone", "email"},
      {"default user name", Json{{"default_register_method", "username"}}, {}, "username", "email"},
      {"phone off, user name given",
       Json{{"phone_register_status", "false"}},
       {{"accType", "phone"}, {"username", "given.name"}},
       "email",
       "username"},
      {"phone and user names off",
       Json{{"phone_register_status", "false"}, {"username_register_status", "false"}},
       {{"accType", "phone"}, {"username", "given.name"}},
       "email",
       "email"},
      {"pass_set", Json::object(), {{"type", "pass_set"}, {"name", "plainname"}}, "email", "email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pages refresh at most once a minute: what was applied last is what they read.
    auto& keys = app::service<app::RemoteConfig>().keyMap;
    // The key map is shared by the cases, so each one starts from the same base: both methods on
    // and no default. What the case lists is then laid over it.
    keys.insert("phone_register_status", "true");
    keys.insert("username_register_status", "true");
    keys.remove("default_register_method");
    // get<std::string> throws on other JSON types, so the values in the table have to be texts,
    // "false" and not a plain false.
    for (auto it = c.config.begin(); it != c.config.end(); ++it)
      keys.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
    router().pushNamed(QStringLiteral("code"), c.args);
    app::CodeRequestPageState* code = codePage();
    ASSERT_NE(code, nullptr);
    opened();
    EXPECT_EQ(code->method(), QString::fromLatin1(c.codeMethod));
    // The code page leaves before the register page opens, so each page is looked at alone and the
    // stack does not grow from case to case.
    router().shellNavigator()->pop();
    settle();
    router().pushNamed(QStringLiteral("register"), c.args);
    app::RegisterPageState* reg = registerPage();
    ASSERT_NE(reg, nullptr);
    opened();
    EXPECT_EQ(reg->method(), QString::fromLatin1(c.registerKind));
    router().shellNavigator()->pop();
    settle();
  }
}

// Checks the phone helpers directly, without opening a page. The keys changed here are the
// backend's, so a change counts for the app only after refresh() has fetched it.
TEST_F(RegisterPagesTest, PhoneCountriesAndTheStartNumber) {
  auto& keys = stack->state().configKeys;
  auto refresh = [&] { await(app::BackendRemoteConfig::refresh()); };
  keys.erase("phone_countries");
  refresh();
  // Without the key the list is not empty but falls back to CN.
  EXPECT_EQ(app::allowedPhoneCountries(), QStringList{"CN"});
  keys["phone_countries"] = "us|CN|JP";
  refresh();
  const QStringList allowed = app::allowedPhoneCountries();
  // The text is split at the bars and put in capitals, "us" becoming "US", and the order stays as
  // written.
  EXPECT_EQ(allowed, (QStringList{"US", "CN", "JP"}));
  QStringList order;
  for (const auto& c : app::phoneCountries(allowed, "en")) order << c.isoCode;
  // The countries keep the order of the allowed list; sorting by code would put CN first.
  EXPECT_EQ(order, (QStringList{"US", "CN", "JP"}));

  app::PhoneNumber german;
  german.number = QStringLiteral("+4915112345678");
  german.dialCode = QStringLiteral("+49");
  german.isoCode = QStringLiteral("DE");
  // Germany is not on the list, so the first allowed country, US, takes its place, even though the
  // region passed in is CN and CN is allowed.
  const app::PhoneNumber replaced = app::initialPhoneNumber(german, allowed, "CN");
  EXPECT_EQ(replaced.isoCode, QStringLiteral("US"));
  EXPECT_FALSE(replaced.number) << "the handed-over digits go";
  // With no number handed over the region decides. The old code ZR is turned into CD, and the
  // result stands although CD is not on the allowed list.
  EXPECT_EQ(app::initialPhoneNumber(std::nullopt, allowed, "ZR").isoCode, QStringLiteral("CD"));
  EXPECT_EQ(app::currentRegionCode("bu"), QStringLiteral("MM"));
  // With an empty list neither country has a place of its own, so the dial codes are compared as
  // text: "+33" comes before "+49", hence -1.
  EXPECT_EQ(
      app::comparePhoneCountries("FR", QStringLiteral("+33"), "DE", QStringLiteral("+49"), {}), -1)
      << "unlisted countries by dial code text";
  // A country without a dial code cannot be ordered this way and counts as equal.
  EXPECT_EQ(app::comparePhoneCountries("XX", std::nullopt, "DE", QStringLiteral("+49"), {}), 0);
}

// When the number read from the field differs from what was typed, the field is rewritten and the
// caret may not go past the beginning both texts share. "1234567" and "123999" share three
// characters, so caret 6 becomes 3 and caret 2 stays 2. An empty text means that the field is left
// alone, and a caret of -1 stays unset.
TEST_F(RegisterPagesTest, TheRewriteKeepsTheCaret) {
  // Builds the number as the field would report it: the national digits behind +86, for CN.
  auto number = [](const char* national) {
    app::PhoneNumber n;
    n.dialCode = QStringLiteral("+86");
    n.isoCode = QStringLiteral("CN");
    n.number = QStringLiteral("+86") + QString::fromLatin1(national);
    return n;
  };
  struct Case {
    const char* what;
    const char* typed;
    int caret;
    const char* reported;
    std::optional<QString> text;
    std::optional<int> newCaret;
  } cases[] = {
      {"same digits", "13800138000", 5, "13800138000", std::nullopt, std::nullopt},
      {"caret after the common three", "1234567", 6, "123999", QStringLiteral("123999"), 3},
      {"caret before them", "1234567", 2, "123999", QStringLiteral("123999"), 2},
      {"no selection", "1234567", -1, "123999", QStringLiteral("123999"), std::nullopt},
      {"the common beginning limits the caret", "138 0013 8000", 8, "13800138000",
       QStringLiteral("13800138000"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const app::PhoneChange change =
        app::applyPhoneChange(number(c.reported), QString::fromLatin1(c.typed), c.caret);
    EXPECT_EQ(change.text, c.text);
    EXPECT_EQ(change.caret, c.newCaret);
    EXPECT_EQ(change.forPage.number, number(c.reported).number);
  }
  // Digits typed with the dial code: the field keeps them and the page gets the number they
  // mean, never the previous one.
  const app::PhoneChange withCode =
      app::applyPhoneChange(number("13800138000"), QStringLiteral("8613800138000"), 13);
  EXPECT_FALSE(withCode.text);
  EXPECT_EQ(withCode.current.number, QStringLiteral("+868613800138000"));
  EXPECT_EQ(withCode.forPage.number, QStringLiteral("+8613800138000"));
  EXPECT_EQ(app::readPhoneNumber("CN", "8613800138000").number, QStringLiteral("+8613800138000"));
}

TEST_F(RegisterPagesTest, TheDisabledPhoneInputOpensNoList) {
  router().pushNamed(QStringLiteral("register"), QVariantMap{{"accType", "phone"},
                                                             {"phone", "+8613800138000"},
                                                             {"dialCode", "+86"},
                                                             {"isoCode", "CN"}});
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  ASSERT_EQ(reg->method(), QStringLiteral("phone"));
  // The number came with its dial code, but the field shows the national part alone.
  EXPECT_EQ(reg->phoneText(), QStringLiteral("13800138000"));
  QQuickItem* selector = item("phoneCountrySelector");
  ASSERT_NE(selector, nullptr);
  // The click's result is left unchecked, as a disabled control need not take it. What counts is
  // the check below, which passes when the list was never created or is not visible.
  clickItem(selector);
  QObject* picker = harness->root()->findChild<QObject*>(QStringLiteral("phoneCountryPicker"));
  EXPECT_TRUE(!picker || !picker->property("visible").toBool());
}

TEST_F(RegisterPagesTest, TheActionButtonShrinksIntoASpinner) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("Button.qml"));
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(
      "import QtQuick\nimport Plenvik.Shell\nItem { width: 420; height: 100\n"
      "  ActionButton { objectName: \"probe\"; text: \"Go\" } }\n");
  // Closing writes out what is still buffered. Loaded before that, the file could be read empty or
  // cut short.
  out.close();
  // Declared after the temporary directory and so destroyed before it: the QML is gone by the time
  // its file is deleted.
  testsupport::QmlHarness own;
  ASSERT_NE(own.load(QUrl::fromLocalFile(file)), nullptr) << own.warningText().toStdString();
  QQuickItem* button = own.item(QStringLiteral("probe"));
  ASSERT_NE(button, nullptr);
  // The width falls in a straight line from 400 to 50 while progress runs from 0 to 0.15, then
  // stays there. At 0.10 it is 400 - 233.33 = 166.67 and at 0.14 it is 73.33. Between these two
  // the label gives way to the busy mark, and the two are never visible together.
  struct Case {
    double progress, width;
    bool label;
  } cases[] = {{0.0, 400.0, true},
               {0.10, 400.0 - 350.0 * 10 / 15, true},
               {0.14, 400.0 - 350.0 * 14 / 15, false},
               {1.0, 50.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    button->setProperty("progress", c.progress);
    EXPECT_NEAR(button->width(), c.width, 0.01);
    EXPECT_EQ(findItem(button, QStringLiteral("actionButtonLabel"))->isVisible(), c.label);
    EXPECT_EQ(findItem(button, "actionButtonBusy")->isVisible(), !c.label);
  }
  button->setProperty("progress", 0.0);
  QQuickItem* background = findItem(button, "actionButtonBackground");
  EXPECT_EQ(background->property("color").value<QColor>(), app::AppTheme::current().mainColour());
  // Focus turns the colours round: the brand colour moves from the background to the border, the
  // background becomes white and the label black.
  button->forceActiveFocus();
  EXPECT_EQ(background->property("color").value<QColor>(), QColor(Qt::white));
  // border.color is a grouped property, which QObject::property cannot read by its dotted name;
  // QQmlProperty can.
  EXPECT_EQ(QQmlProperty::read(background, QStringLiteral("border.color")).value<QColor>(),
            app::AppTheme::current().mainColour());
  EXPECT_EQ(
      findItem(button, QStringLiteral("actionButtonLabel"))->property("color").value<QColor>(),
      QColor(Qt::black));
}

// Signs up twice in one session, first with a phone number and then with a user name, so the last
// check finds both events in that order.
TEST_F(RegisterPagesTest, APhoneAndAUserNameSignUpThroughThePagesAndArePlainAfter) {
  // A new CN number.
  router().pushNamed(QStringLiteral("menu"));
  router().pushNamed(QStringLiteral("code"));
  app::CodeRequestPageState* code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  code->chooseMethod(QStringLiteral("phone"));
  EXPECT_EQ(code->method(), QStringLiteral("phone"));
  EXPECT_EQ(code->phoneIsoCode(), QStringLiteral("CN"));
  code->editPhone(QStringLiteral("13912340000"), 11);
  // The account is the dial code without its plus sign followed by the national number, 86 and
  // 13912340000. The register page and the stored user name, checked below, have the national
  // digits alone.
  EXPECT_EQ(code->currentAccount(), QStringLiteral("8613912340000"));
  code->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("phone_code_send_success"));
  router().closeDialog(true);
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  EXPECT_EQ(reg->method(), QStringLiteral("phone"));
  EXPECT_EQ(reg->phoneText(), QStringLiteral("13912340000"));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    settle();
    harness->savePng(QStringLiteral("app.account"),
                     QStringLiteral("register_page_phone-%1").arg(theme));
  }
  reg->setCodeText(lastCode("signup"));
  reg->setPasswordText(QStringLiteral("phone-pass"));
  reg->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return shellNames() == QStringList{"home", "menu"}; }));
  EXPECT_TRUE(app::userModel().isSignedIn());
  EXPECT_EQ(secure("username"), QStringLiteral("13912340000"));
  // The account routes are for signed-out users, so the second sign-up could not open its page
  // without this.
  awaitDone(app::userModel().signOut());

  // A user name: a suggestion picked, the picture code shown.
  router().pushNamed(QStringLiteral("code"));
  // The first code page was closed by the sign-up, so the old pointer is replaced and not used
  // again.
  code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  code->chooseMethod(QStringLiteral("username"));
  // The suggestions come from a request, so the test waits until the list is filled and the page
  // is idle before it reads them. One of them is already chosen at that point.
  ASSERT_TRUE(settle([&] { return !code->suggestions().isEmpty() && !code->busy(); }));
  ASSERT_TRUE(code->chosenSuggestion());
  const QString picked = code->suggestions().last();
  code->chooseSuggestion(picked);
  // No message has to be sent for a user name, so the button offers the next step instead of
  // sending a code.
  EXPECT_EQ(code->mainButtonLabel(), tr("next_step"));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    settle();
    harness->savePng(QStringLiteral("app.account"),
                     QStringLiteral("code_page_username-%1").arg(theme));
  }
  code->submit();
  reg = nullptr;
  // The route is awaited before the page is looked up, so that a failure to move on shows here and
  // not as a missing page.
  ASSERT_TRUE(settle([&] { return shellNames().endsWith(QStringLiteral("register")); }));
  reg = registerPage();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(topDialog(), nullptr) << "a picture code needs no sent dialog";
  EXPECT_EQ(reg->method(), QStringLiteral("username"));
  EXPECT_EQ(reg->usernameText(), picked);
  // The loading state lasts for one second of the test's clock. Settling does not move that clock,
  // so the picture still counts as loading here and appears after the advance.
  EXPECT_TRUE(reg->captchaLoading());
  clock->advance(app::Milliseconds(1000));
  EXPECT_FALSE(reg->captchaLoading());
  EXPECT_FALSE(reg->captchaData().isEmpty()) << "the picture of the code request is shown";
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    app::applyBrandTheme(QString::fromLatin1(theme));
    settle();
    harness->savePng(QStringLiteral("app.account"),
                     QStringLiteral("register_page_username-%1").arg(theme));
  }
  reg->setCodeText(lastCode("signup"));
  reg->setPasswordText(QStringLiteral("name-pass"));
  reg->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return !shellNames().contains(QStringLiteral("register")); }));
  EXPECT_TRUE(app::userModel().isSignedIn());
  QStringList methods;
  for (const Json& e : events(QStringLiteral("sign_up")))
    methods << QString::fromStdString(e["method"]);
  EXPECT_EQ(methods, (QStringList{"phone", "username"}));
}

// The same two pages serve to set a new password when the type is "pass_set". The account is given
// by the caller, so the method buttons are hidden, and success signs the user in.
TEST_F(RegisterPagesTest, APasswordSetThroughThePagesSignsInWithTheNewPassword) {
  router().pushNamed(QStringLiteral("menu"));
  router().pushNamed(QStringLiteral("code"),
                     QVariantMap{{"type", "pass_set"}, {"name", "demo@example.com"}});
  app::CodeRequestPageState* code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  EXPECT_FALSE(code->showMethodButtons());
  code->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog(true);
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  EXPECT_EQ(reg->mode(), QStringLiteral("pass_set"));
  // Codes are kept by purpose: the one for a new password is stored under "password_reset", and a
  // sign-up code is not what this form needs.
  reg->setCodeText(lastCode("password_reset"));
  reg->setPasswordText(QStringLiteral("renewed-pass"));
  reg->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("pass_set_succuss_title"));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return shellNames() == QStringList{"home", "menu"}; }));
  EXPECT_TRUE(app::userModel().isSignedIn());
  // By the signed-in record's name: the demo account's is its user name.
  EXPECT_EQ(events(QStringLiteral("login")).value(0)["method"], "unknown - new pass");
}

// Goes from input the page refuses by itself, through a refusal by the server, to a request that
// is already running. The dialogs differ, but the typed text stays and the page is ready for
// another try.
TEST_F(RegisterPagesTest, BadInputShowsItsDialogAndKeepsTheInput) {
  router().pushNamed(QStringLiteral("code"), QVariantMap{{"name", "bad;name"}});
  app::CodeRequestPageState* code = codePage();
  ASSERT_NE(code, nullptr);
  opened();
  ASSERT_EQ(code->method(), QStringLiteral("username"));
  // Taken after the page has opened, so its opening requests do not count. The check below then
  // covers just the two refused presses.
  const qint64 before = lastSeq();
  code->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), tr("invalid_character"));
  EXPECT_EQ(code->usernameText(), QStringLiteral("bad;name"));
  router().closeAllDialogs();
  code->chooseMethod(QStringLiteral("email"));
  // The address is well formed but 36 characters long, so its length is what the page objects to.
  code->setEmailText(QStringLiteral("someone.with.a.long.name@example.com"));
  code->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(),
            trFirst({"register_account_invalid_length", "email_invalid_length",
                     "account_invalid_length"}));
  EXPECT_EQ(requests(before).size(), 0u) << "nothing was sent";
  router().closeAllDialogs();
  router().shellNavigator()->pop();
  settle();

  router().pushNamed(
      QStringLiteral("register"),
      QVariantMap{{"accType", "email"}, {"name", "odd@example.com"}, {"code", "12-34 56"}});
  app::RegisterPageState* reg = registerPage();
  ASSERT_NE(reg, nullptr);
  opened();
  // The code came in as "12-34 56"; the dash and the space are dropped when the page takes it
  // over.
  EXPECT_EQ(reg->codeText(), QStringLiteral("123456")) << "digits only";
  reg->setPasswordText(QStringLiteral("odd-pass"));
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/user/signup"),
                                              {QStringLiteral("mystery reason"), 1});
  reg->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("register_failed"));
  // The app has no text of its own for this reason, so the server's words are shown as they came.
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(),
            QStringLiteral("mystery reason"));
  EXPECT_FALSE(reg->busy());
  EXPECT_EQ(reg->passwordText(), QStringLiteral("odd-pass"));
  router().closeAllDialogs();
  // A status request in flight: the page leaves busy at once and says so.
  api->setInFlight(QStringLiteral("user_status"), true);
  reg->submit();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(), tr("account_request_busy"));
  EXPECT_FALSE(reg->busy());
  // The mark was set by hand and no real request will end it, so the test takes it back itself.
  api->setInFlight(QStringLiteral("user_status"), false);
  router().closeAllDialogs();
}

}  // namespace
}  // namespace accounttest

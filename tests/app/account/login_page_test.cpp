/*
 * Opens the real login page over a menu page and signs in against the development backend, partly
 * by calling the page's state object and partly by clicking and typing in the view. Results are
 * read from that object and from outside it: the shell's stack of page names, the top dialog, the
 * secure store, the logged events and the requests the backend saw. Work is queued, so a test
 * waits with settle() until the expected state appears. Remembered credentials have to be saved
 * before the page opens, because it takes them over at that point.
 */
#include "account_pages_world.h"

#include "app/account/account.h"
#include "app/account/account_operations.h"
#include "app/account/login_page_state.h"
#include "app/account/sign_in_requests.h"
#include "app/account_centre/user_model.h"
#include "app/core/secure_store.h"
#include "app/screens/screens.h"
#include "app/screens/splash_screen.h"
#include "app/shell/dialogs.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "platform/applinks/app_links.h"

#include "app/core/service_locator.h"
#include "qml_harness.h"

#include <QTest>

#include <gtest/gtest.h>

namespace accounttest {
namespace {

class LoginPageTest : public AccountPagesWorld {
 protected:
  // Opens the login page above the menu page; its state once it is shown.
  app::LoginPageState* openLogin(const QVariantMap& extra = {}) {
    // The menu page gives the sign-in a page to return to: the stack goes from home, menu, login
    // back to home, menu.
    router().pushNamed(QStringLiteral("menu"));
    router().pushNamed(QStringLiteral("login"), extra);
    app::LoginPageState* page = nullptr;
    settle([&] {
      page = loginState();
      return page != nullptr;
    });
    // A non-fatal check, since a Google Test ASSERT needs a function returning void. The pointer
    // may therefore be null on return, and each caller asserts it first.
    EXPECT_NE(page, nullptr) << harness->warningText().toStdString() << " "
                             << shellNames().join(",").toStdString() << " "
                             << router().shellNavigator()->top()->pageUrl().toString().toStdString()
                             << " "
                             << (harness->item(QStringLiteral("loginPage")) ? "item found"
                                                                            : "no item");
    // The page can be found before its queued start-up work is done; another round lets that work
    // run before a test looks at the fields.
    settle();
    return page;
  }
  // The state of the shown login page.
  app::LoginPageState* loginState() {
    QQuickItem* page = findItem(harness->root(), QStringLiteral("loginPage"));
    return page ? page->property("state").value<app::LoginPageState*>() : nullptr;
  }
  // Keys go to the window, so the field must have the focus already; the tests click it first.
  // toLatin1() gives 0 for a character outside Latin-1, which limits the texts to that set.
  void typeText(const QString& text) {
    for (QChar c : text) QTest::keyClick(&harness->window(), c.toLatin1());
  }
  QQuickItem* inputOf(const QString& fieldName) {
    // The text fields share the object name of their inner input, so the search is narrowed to the
    // named field first.
    return findItem(findItem(harness->root(), fieldName), QStringLiteral("appTextFieldInput"));
  }
};

TEST_F(LoginPageTest, SignInReturnsToThePageThatAskedAndRemembersTheCredentials) {
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(shellNames(), (QStringList{"home", "menu", "login"}));
  EXPECT_TRUE(page->qrTabsShown()) << "the development backend turns QR sign-in on";
  EXPECT_FALSE(page->qrTab()) << "the password form comes first";
  EXPECT_EQ(page->focusTarget(), QStringLiteral("account"));
  page->setAccountText(QStringLiteral("  138 0013 8000 "));
  page->setPasswordText(QString::fromLatin1(kDemoPassword));
  recordPopupAds();
  page->signIn();
  page->signIn();  // a second press while busy sends nothing more
  ASSERT_TRUE(settle([&] {
    return shellNames() == QStringList{"home", "menu"};
  })) << shellNames().join(",").toStdString();
  // The device-limit check is part of a sign-in, so a count of 1 shows that the second press
  // started none.
  EXPECT_EQ(countRequests("/api/v3/user/check-device-limit"), 1);
  EXPECT_TRUE(app::userModel().isSignedIn());
  EXPECT_EQ(secure("username"), QStringLiteral("13800138000"))
      << "a phone is kept as its national digits";
  EXPECT_EQ(secure("password"), QString::fromLatin1(kDemoPassword));
  const auto logins = events(QStringLiteral("login"));
  ASSERT_EQ(logins.size(), 1);
  EXPECT_EQ(logins[0]["method"], "unknown") << "the record's name is the user name";
  EXPECT_EQ(offeredAds, QStringList{"login"});
  EXPECT_EQ(topDialog(), nullptr);
}

TEST_F(LoginPageTest, TheViewTypesAndSignsIn) {
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  harness->savePng(QStringLiteral("app.account"), QStringLiteral("login_page"));
  ASSERT_TRUE(clickItem(inputOf(QStringLiteral("email_field"))));
  typeText(QStringLiteral("demo@example.com"));
  settle();
  EXPECT_EQ(page->accountText(), QStringLiteral("demo@example.com"));
  ASSERT_TRUE(clickItem(inputOf(QStringLiteral("password_field"))));
  typeText(QString::fromLatin1(kDemoPassword));
  settle();
  EXPECT_EQ(page->passwordText(), QString::fromLatin1(kDemoPassword));
  // 2 is TextInput.Password in Qt Quick.
  EXPECT_EQ(inputOf(QStringLiteral("password_field"))->property("echoMode").toInt(), 2)
      << "the password is hidden";
  ASSERT_TRUE(clickItem(findItem(harness->root(), QStringLiteral("login_button"))));
  ASSERT_TRUE(settle([&] {
    return shellNames() == QStringList{"home", "menu"};
  })) << shellNames().join(",").toStdString();
  EXPECT_TRUE(app::userModel().isSignedIn());
  EXPECT_EQ(events(QStringLiteral("login")).value(0)["method"], "unknown");
}

TEST_F(LoginPageTest, AFailedSignInShowsTheErrorAndStoresNothing) {
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  page->setAccountText(QStringLiteral("demo"));
  page->setPasswordText(QStringLiteral("wrong-password"));
  page->signIn();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(), tr("login_failed"));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(),
            tr("login_credential_invalid"));
  EXPECT_FALSE(page->busy());
  EXPECT_FALSE(secure("username")) << "credentials are kept only after a successful sign-in";
  EXPECT_FALSE(secure("password"));
  EXPECT_EQ(shellNames(), (QStringList{"home", "menu", "login"}));
}

TEST_F(LoginPageTest, AtTheDeviceLimitTheDeviceListOpensAndTheChosenDeviceIsReplaced) {
  accountsControl("add", Json{{"name", "solo"}, {"password", "secret1"}, {"device_limit", 1}});
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("ffffffffffffffffffffffffffffffff");
  // Signs in straight at the backend under another device identifier, which takes the single place
  // of the account without signing this app in. The identifier is then put back, so the page's
  // attempt counts as a second device.
  app::SignInRequest other{QStringLiteral("solo"), QStringLiteral("secret1"), std::nullopt,
                           std::nullopt};
  await(app::requestSignIn(*api, other));
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("0123456789abcdef0123456789abcdef");

  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  page->setAccountText(QStringLiteral("solo"));
  page->setPasswordText(QStringLiteral("secret1"));
  page->signIn();
  ASSERT_TRUE(settle([&] { return shellNames().endsWith(QStringLiteral("unbind")); }))
      << shellNames().join(",").toStdString();
  EXPECT_FALSE(page->busy());
  app::RouteEntry* unbind = router().shellNavigator()->top();
  const QVariantList tokens = unbind->pageProperties().value("tokens").toList();
  ASSERT_EQ(tokens.size(), 1);
  const QString tid = tokens[0].toMap().value("id").toString();
  const QVariant login = unbind->pageProperties().value("login");
  ASSERT_TRUE(app::isCallback(login));

  // Plays the choice in the device list by calling the callback it was given with the id of the
  // token to give up.
  app::invokeCallback(login, {tid});
  // Checked without settle(): the dialog has to be up as soon as the callback returns.
  ASSERT_NE(page->loadingDialog(), nullptr);
  EXPECT_TRUE(page->loadingDialog()->isShown())
      << "a sign-in from the device list shows the loading dialog";
  ASSERT_TRUE(settle([&] {
    return shellNames() == QStringList{"home", "menu"};
  })) << shellNames().join(",").toStdString();
  EXPECT_EQ(lastParams("/api/v3/user/signin")["tid"], tid.toStdString());
  EXPECT_TRUE(app::userModel().isSignedIn());
  // Still one token, now with this device's identifier in place of the ffff one: the old session
  // was replaced, not joined by a second.
  ASSERT_EQ(account("solo")["tokens"].size(), 1u);
  EXPECT_EQ(account("solo")["tokens"][0]["device"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(settle([&] { return topDialog() == nullptr; })) << "the loading dialog closed";
}

TEST_F(LoginPageTest, RememberedCredentialsFillThePageAndThePasswordIsReplacedNotEdited) {
  awaitDone(app::saveCredentials(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)));
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->accountText(), QStringLiteral("demo"));
  EXPECT_EQ(page->passwordText(), QString::fromLatin1(kDemoPassword));
  EXPECT_TRUE(page->prefilled());
  EXPECT_FALSE(page->passwordVisible());
  EXPECT_EQ(page->focusTarget(), QStringLiteral("signIn"));
  page->togglePasswordVisible();
  EXPECT_FALSE(page->passwordVisible()) << "a remembered password is never shown";
  // The view reports the whole text after a key press, so typing "x" behind the remembered
  // password arrives as password plus "x". Only the added part is kept.
  page->setPasswordText(QString::fromLatin1(kDemoPassword) + "x");
  EXPECT_EQ(page->passwordText(), QStringLiteral("x")) << "the first typed character replaces it";
  EXPECT_FALSE(page->prefilled());
}

TEST_F(LoginPageTest, ARememberedPasswordIsReplacedByTypingOverItsSelectionOrEmptiedByADeletion) {
  awaitDone(app::saveCredentials(QStringLiteral("demo"), QStringLiteral("secret-pass")));
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->prefilled());
  page->setPasswordText(QStringLiteral("q"));  // typed over the selected text
  EXPECT_EQ(page->passwordText(), QStringLiteral("q"));
  EXPECT_FALSE(page->prefilled());
}

TEST_F(LoginPageTest, ADeletionEmptiesARememberedPassword) {
  awaitDone(app::saveCredentials(QStringLiteral("demo"), QStringLiteral("secret-pass")));
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  // One character fewer than the remembered "secret-pass" means a deletion. The rest is dropped as
  // a whole, so no part of a remembered password is left to edit or show.
  page->setPasswordText(QStringLiteral("secret-pas"));
  EXPECT_TRUE(page->passwordText().isEmpty());
}

TEST_F(LoginPageTest, APasswordInALinkIsIgnored) {
  // Goes by path so that the values arrive as a link's query; openLogin() hands them over as a map
  // instead.
  router().go(QStringLiteral("/login?name=linked&password=from-link"));
  app::LoginPageState* page = nullptr;
  ASSERT_TRUE(settle([&] { return (page = loginState()) != nullptr; }));
  settle();
  EXPECT_EQ(page->accountText(), QStringLiteral("linked"));
  EXPECT_TRUE(page->passwordText().isEmpty());
  EXPECT_FALSE(page->prefilled());
}

TEST_F(LoginPageTest, EmailSuggestions) {
  app::LoginPageState* page = openLogin();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->emailSuggestions(QStringLiteral("ann@")), app::builtInEmailDomains());
  EXPECT_FALSE(page->emailSuggestions(QStringLiteral("ann@gmail.com"))
                   .contains(QStringLiteral("@gmail.com")));
  EXPECT_TRUE(page->emailSuggestions(QStringLiteral("ann")).isEmpty());
  // The completion replaces the text from the "@" on, so "gm" does not stay in front of the
  // domain.
  EXPECT_EQ(page->completedAccount(QStringLiteral("ann@gm"), QStringLiteral("@gmail.com")),
            QStringLiteral("ann@gmail.com"));
  app::service<app::RemoteConfig>().keyMap.insert(
      QStringLiteral("email_whitelist"), QStringLiteral("@(Example.com|b.org|example.com)"));
  // The list in brackets is split at "|", lower-cased and given an "@" for each entry; Example.com
  // and example.com then match and only the first is kept.
  EXPECT_EQ(app::emailDomainSuggestions(), (QStringList{"@example.com", "@b.org"}));
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("email_whitelist"), QString());
  EXPECT_EQ(app::emailDomainSuggestions(), (QStringList{"@"}));
}

}  // namespace
}  // namespace accounttest

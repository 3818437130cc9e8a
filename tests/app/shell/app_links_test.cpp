/*
 * Follows an application link from its text to the routes on the shell's navigator, to a dialog or
 * to an address opened outside. openAppLink() strips a known path prefix, applies the version gate
 * and the region masking and moves the shared router; "push" parameters become follow-up
 * navigations. The fixture takes the router through initialisation to "/" first, because before
 * that only a link marked as the start link, with true as second argument, gets through. Results
 * are read from the location, the page's properties and arguments, the production log and
 * openedUrls. The last test works without the router and covers how the start link is fetched and
 * parsed.
 */
#include "shell_world.h"

#include "app/core/service_locator.h"
#include "app/shell/app_links.h"

namespace {

using app::Milliseconds;

// Counts the calls and signs nobody out, so a test can prove that a link did not reach signOut().
class SignedOutUser : public app::UserModel {
 public:
  QCoro::Task<> signOut() override {
    ++signOuts;
    co_return;
  }
  int signOuts = 0;
};

class AppLinksTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    // The log is started before the first navigation, so that the reports about dropped links can
    // be read back.
    startProdLog();
    router().start();
    router().completeInit();
    router().setRootContext(&context);
    router().go(QStringLiteral("/"));
    // These are the three pages whose properties the tests below compare.
    shelltest::readArgumentsAsGiven({"store", "faq", "login"});
  }
  app::RouteEntry* top() { return shellNav().top(); }
  QString location() { return router().currentLocation(); }
};

TEST_F(AppLinksTest, TheLinkOpensItsRouteWithoutThePathPrefix) {
  // The host is dropped along with the prefix. "/launchapp" has to be recognised as a prefix of
  // its own, not as "/launch" with a rest, and a bare prefix leaves "/".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/open/store?type=vip", "/store?type=vip"},
      {"https://www.plenvik.example/open/store?type=vip", "/store?type=vip"},
      {"/launch/faq?title=Hi#top", "/faq?title=Hi#top"},
      {"/launchapp/couponCenter?tab=1", "/couponCenter?tab=1"},
      {"/store", "/store"},
      {"/open", "/"},
      // Another prefix stays part of the path: no such route.
      {"/start/store", "/start/store"},
  };
  for (const auto& [link, expected] : cases) {
    SCOPED_TRACE(link);
    // The first two rows lead to the same route. Without going home in between, the second would
    // take the delayed way for a link to the shown route.
    router().go(QStringLiteral("/"));
    app::openAppLink(QString::fromLatin1(link));
    EXPECT_EQ(location(), QString::fromLatin1(expected));
  }
  app::openAppLink(QStringLiteral("/open/store?type=vip"));
  EXPECT_EQ(top()->name(), "store");
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "vip");
}

TEST_F(AppLinksTest, TheVersionGateOpensTheFallback) {
  // The application is 1.0.0.
  app::openAppLink(QStringLiteral("/open/store?min_version=9.0"));
  // The version is too low and the link has no fallback, so nothing opens.
  EXPECT_EQ(location(), "/");
  // The fallback is percent-encoded because it has a query of its own. Decoded, it is a link with
  // the "/open" prefix, which is stripped as for any other link.
  app::openAppLink(
      QStringLiteral("/open/store?max_version=0.9&fallback=%2Fopen%2Ffaq%3Ftitle%3DUpdate"));
  EXPECT_EQ(location(), "/faq?title=Update");
  EXPECT_EQ(top()->pageProperties().value("title").toString(), "Update");
  // Inside the range the link itself opens.
  router().go(QStringLiteral("/"));
  // Both bounds are inclusive, and "1.0" as upper bound still admits 1.0.0.
  app::openAppLink(QStringLiteral("/open/store?min_version=1.0.0&max_version=1.0&fallback=/faq"));
  EXPECT_EQ(QUrl(location()).path(), "/store");
  // An unparsable fallback disables the gate.
  router().go(QStringLiteral("/"));
  app::openAppLink(QStringLiteral("/open/store?min_version=9&fallback=http://%zz"));
  EXPECT_EQ(QUrl(location()).path(), "/store");
}

TEST_F(AppLinksTest, PushParametersAreFollowUpNavigations) {
  app::openAppLink(QStringLiteral("/push?push=store&store-type=vip&store-coupon=X&other-type=no"));
  // No main navigation while the application runs.
  EXPECT_EQ(shellNames(), (QStringList{"home", "store"}));
  EXPECT_EQ(top()->pageProperties().value("type").toString(), "vip");
  EXPECT_EQ(top()->pageProperties().value("coupon").toString(), "X");
  // A parameter belongs to a follow-up through the route name before its hyphen. "other-type"
  // matches no pushed route and must not show up.
  EXPECT_EQ(top()->arguments(), (QVariantMap{{"type", "vip"}, {"coupon", "X"}}));

  // As the start link: first "/" with the query and the extra of the start-up, then store.
  router().go(QStringLiteral("/faq"));
  app::openAppLink(QStringLiteral("/push?push=store&store-type=vip&push=faq&faq-title=T"), true);
  // The follow-ups are stacked in the order of their "push" parameters, each with its own values.
  EXPECT_EQ(shellNames(), (QStringList{"home", "store", "faq"}));
  EXPECT_EQ(QUrl(shellNav().entries()[0]->location()).path(), "/");
  EXPECT_EQ(QUrl(shellNav().entries()[0]->location()).query(),
            "push=store&store-type=vip&push=faq&faq-title=T");
  EXPECT_EQ(shellNav().entries()[2]->pageProperties().value("title").toString(), "T");
}

TEST_F(AppLinksTest, TheStartLinkCarriesTheStartUpExtra) {
  // The fixture has already completed the initialisation, so the world is built anew and
  // completeInit() is left out on purpose.
  shelltest::resetShellWorld();
  shelltest::registerShellFolders();
  router().start();
  router().setRootContext(&context);
  // Before initialisation only the start-up's own navigation passes.
  app::openAppLink(QStringLiteral("/open/store?type=vip"));
  // The link without the start mark was dropped, not kept for later.
  EXPECT_EQ(router().currentPath(), "/init");
  app::openAppLink(QStringLiteral("/open/store?type=vip"), true);
  EXPECT_EQ(location(), "/store?type=vip");
  EXPECT_EQ(top()->extra().toMap().value("initialized"), QVariant(true));
  // "/init" as the start link is home.
  app::openAppLink(QStringLiteral("/open/init"), true);
  EXPECT_EQ(location(), "/");
}

TEST_F(AppLinksTest, ALinkToTheShownRouteGoesHomeFirst) {
  // The shown store has no query while the link has one; the same route is enough to go through
  // home.
  router().push(QStringLiteral("/store"));
  app::openAppLink(QStringLiteral("/open/store?type=vip"));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  // The target opens 50 ms after the step home: 49 ms still show home, and one more opens the
  // store.
  settle(Milliseconds(49));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  settle(Milliseconds(1));
  EXPECT_EQ(location(), "/store?type=vip");
  // Follow-ups wait for that step.
  app::openAppLink(QStringLiteral("/store?push=faq&faq-title=after"));
  EXPECT_EQ(shellNames(), QStringList{"home"});
  // One delay covers both the store and the page pushed on top of it.
  settle(Milliseconds(50));
  EXPECT_EQ(shellNames(), (QStringList{"home", "store", "faq"}));
}

TEST_F(AppLinksTest, RegionMaskingSendsVisitorsToTheAnonymousStartPage) {
  app::service<app::RemoteConfig>().regionMasking = true;
  app::service<app::RemoteConfig>().anonymousStartPage = QStringLiteral("login");
  app::openAppLink(QStringLiteral("/open/store?type=vip#x"));
  // The masked link loses its query and fragment, whereas a link to the start page itself, below,
  // keeps its query.
  EXPECT_EQ(location(), "/login");
  router().go(QStringLiteral("/"));
  app::openAppLink(QStringLiteral("/open/login?name=n"));
  EXPECT_EQ(location(), "/login?name=n");
  app::service<app::RemoteConfig>().regionMasking = false;
  router().go(QStringLiteral("/"));
  app::openAppLink(QStringLiteral("/open/store?type=vip"));
  EXPECT_EQ(location(), "/store?type=vip");
}

TEST_F(AppLinksTest, WithoutARootViewTheLinkIsReportedAndDropped) {
  router().setRootContext(nullptr);
  app::openAppLink(QStringLiteral("/open/store"));
  settle(Milliseconds(100));
  // Time has passed, and the link was not opened late either.
  EXPECT_EQ(location(), "/");
  EXPECT_TRUE(shelltest::prodLines().contains(
      "open_app_link_no_context: navigator context null for /open/store (init: false)"))
      << shelltest::prodLines().join('\n').toStdString();
  {
    // This context is destroyed while the router still refers to it, which has to be told apart
    // from having none: the log says "unmounted" instead of "null".
    shelltest::Context gone;
    router().setRootContext(&gone);
    app::openAppLink(QStringLiteral("/open/faq"));
  }
  app::openAppLink(QStringLiteral("/open/faq"), true);
  settle(Milliseconds(100));
  EXPECT_TRUE(shelltest::prodLines().contains(
      "open_app_link_no_context: navigator context unmounted for /open/faq (init: true)"));
}

TEST_F(AppLinksTest, WhatALinkMayDo) {
  auto* user = new SignedOutUser;
  // The factory passes this one object to a unique_ptr, so it may run only once. The raw pointer
  // remains for reading the counter.
  app::StateProvider<app::UserModel>::setFactory(
      [user] { return std::unique_ptr<app::UserModel>(user); });
  // Every named route but the payment pending page and the web page.
  app::openAppLink(QStringLiteral("/open/paymentPending?oid=1&payurl=https://pay.example"));
  EXPECT_EQ(QUrl(location()).path(), "/");
  app::openAppLink(QStringLiteral("/open/webPage?initUrl=https://example.org"));
  EXPECT_EQ(QUrl(location()).path(), "/");
  app::openAppLink(
      QStringLiteral("/push?push=paymentPending&push=webPage&webPage-initUrl=https://example.org"));
  // The refusal holds for follow-ups just as for the link's own path.
  EXPECT_EQ(shellNames(), QStringList{"home"});
  app::openAppLink(QStringLiteral("/open/liveChat"));
  EXPECT_EQ(QUrl(location()).path(), "/liveChatInApp");

  // No special action but the notices.
  router().go(QStringLiteral("/"));
  app::openAppLink(QStringLiteral(
      "/push?push=logout&push=deleteAccount&push=toursReset&push=repairNetwork&push=backupDomain"));
  // Actions may finish later than the call, so their absence is checked after settling.
  settle();
  EXPECT_EQ(user->signOuts, 0);
  EXPECT_EQ(dialogCount(), 0);
  app::openAppLink(QStringLiteral("/push?push=notice"));
  // This also shows that the zero before was no accident: a permitted action does open a dialog.
  EXPECT_EQ(dialogCount(), 1);
  router().closeDialog();

  // No address of the link's own choosing opens outside.
  app::openAppLink(QStringLiteral("/push?push=https%3A%2F%2Fevil.example%2F"));
  settle();
  EXPECT_TRUE(openedUrls.isEmpty());

  // Never a password.
  app::openAppLink(
      QStringLiteral("/push?push=login&login-name=ann&login-password=secret&login-Password2=x"));
  EXPECT_EQ(top()->name(), "login");
  // Both password parameters are gone, including the one with a capital letter and a digit, while
  // the name passes.
  EXPECT_EQ(top()->arguments(), (QVariantMap{{"name", "ann"}}));
  EXPECT_FALSE(top()->pageProperties().contains("password"));
  router().go(QStringLiteral("/"));
  // An opened link's values come as the location's query, never as the extra map that the login
  // page alone takes a password from (its reader has the account folder's tests).
  app::openAppLink(QStringLiteral("/open/login?name=ann&password=secret"));
  EXPECT_EQ(top()->pageProperties().value("name").toString(), "ann");
  EXPECT_NE(top()->extra().typeId(), QMetaType::QVariantMap);
  EXPECT_NE(top()->extra().typeId(), QMetaType::QVariantHash);
}

TEST_F(AppLinksTest, ExternalFollowUpsOpenTheConfiguredLinks) {
  app::openAppLink(QStringLiteral("/push?push=liveChat"));
  // With no chat address configured, live chat falls back to the page inside the application.
  EXPECT_EQ(top()->name(), "liveChatInApp");
  router().go(QStringLiteral("/"));
  app::service<app::RemoteConfig>().keyMap.insert("live_chat_link", "https://chat.example/help");
  app::service<app::RemoteConfig>().keyMap.insert("contact_telegram", "https://t.me/channel");
  app::openAppLink(QStringLiteral("/push?push=liveChat&push=telegram"));
  settle();
  // The addresses come from the remote configuration and not from the link, and they open in the
  // order of the parameters without adding a route.
  EXPECT_EQ(openedUrls, (QStringList{"https://chat.example/help", "https://t.me/channel"}));
  EXPECT_EQ(shellNames(), QStringList{"home"});
}

TEST(AppLinkStart, TheStartLinkIsParsed) {
  platform::ScriptedAppLinks links;
  // The coroutine writes to a local by reference and its task is not awaited. This works because
  // the scripted source answers at once, so the body has finished before fetch returns.
  auto fetch = [&](std::optional<QString> link) {
    links.launchLink = std::move(link);
    std::optional<QUrl> out;
    auto body = [&]() -> QCoro::Task<> { out = co_await app::fetchInitialAppLink(links); };
    body();
    return out;
  };
  // An absent, an empty and an unparsable link all count as no start link.
  EXPECT_EQ(fetch(std::nullopt), std::nullopt);
  EXPECT_EQ(fetch(QString()), std::nullopt);
  EXPECT_EQ(fetch(QStringLiteral("http://%zz")), std::nullopt);
  EXPECT_EQ(fetch(QStringLiteral("https://plenvik.example/open/store?type=vip")),
            QUrl(QStringLiteral("https://plenvik.example/open/store?type=vip")));
}

}  // namespace

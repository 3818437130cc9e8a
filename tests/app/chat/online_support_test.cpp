// The online-support side: where the chat base is, which customer token may go there, the
// customer, the metadata, the chat colours, and the token cache against a scripted service.

#include "chat_fakes.h"

#include "app/chat/chat_token_service.h"
#include "app/chat/online_support.h"
#include "app/chat/wendle_core/chat_scope.h"

#include "qml_harness.h"
#include "reason_host.h"

#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

namespace chattest {
namespace {

using app::ChatBaseFacts;

TEST(ChatBase, Table) {
  const QString service = QStringLiteral("https://chat.example");
  struct Case {
    const char* name;
    ChatBaseFacts facts;
    const char* base;
  };
  // Fills the facts by position and adds the same service address to each, so a row lists just
  // what differs. The order of the arguments must match the order of the struct's fields.
  auto facts = [&](bool proxy, const char* mode, const char* host, bool known,
                   std::optional<QString> hubDomain, std::optional<QString> knownHttp) {
    return ChatBaseFacts{
        proxy,  QString::fromLatin1(mode), QString::fromLatin1(host), known, hubDomain, knownHttp,
        service};
  };
  const QString domain = QStringLiteral("https://hub-http.example");
  const QString httpHub = QStringLiteral("https://hub2.example");
  // Without the proxy flag the service address is used and the rest is ignored. With it, the path
  // "/proxy/wendle" is put behind a host that depends on the mode. Only zelt looks at the HTTP
  // domain and the known HTTP host: the "3" row carries both and still uses the chosen host. The
  // unknown zelt hub also carries a known HTTP host, which is passed over because `known` is
  // false. An empty host falls back to the service.
  const Case cases[] = {
      {"no proxy", facts(false, "3", "https://hub1.example", true, domain, httpHub),
       "https://chat.example"},
      {"proxy over the chosen host",
       facts(true, "3", "https://hub1.example", false, domain, httpHub),
       "https://hub1.example/proxy/wendle"},
      {"proxy in the legacy mode", facts(true, "1", "https://hub1.example", true, {}, {}),
       "https://hub1.example/proxy/wendle"},
      {"zelt: the hub's HTTP domain first",
       facts(true, "zelt", "tcp://hub1.example:637", true, domain, httpHub),
       "https://hub-http.example/proxy/wendle"},
      {"zelt: a known hub's HTTP host",
       facts(true, "zelt", "tcp://hub1.example:637", true, {}, httpHub),
       "https://hub2.example/proxy/wendle"},
      {"zelt on an unknown hub: the chosen host",
       facts(true, "zelt", "tcp://hub9.example:637", false, {}, httpHub),
       "tcp://hub9.example:637/proxy/wendle"},
      {"proxy without a host", facts(true, "3", "", false, {}, {}), "https://chat.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::chatBaseUrlFrom(c.facts), c.base) << c.name;
}

TEST(ChatBase, WhereTheLoginTokenMayGo) {
  const QString production = QStringLiteral("https://chat.example");
  struct Case {
    const char* base;
    bool socket;
    bool login;
  };
  // The login token may go to the production service, with or without a trailing slash, and to a
  // hub's proxy path over https. A tcp address qualifies when the socket transport carries it and
  // the path is the proxy's; "/other" on the same hub does not. Plain http is refused even for the
  // production host name, and so is an empty base.
  const Case cases[] = {{"https://chat.example", false, true},
                        {"https://chat.example/", false, true},
                        {"https://chat-test.example", false, false},
                        {"http://chat.example", false, false},
                        {"https://hub1.example/proxy/wendle", false, true},
                        {"http://hub1.example/proxy/wendle", false, false},
                        {"tcp://hub1.example:637/proxy/wendle", true, true},
                        {"tcp://hub1.example:637/other", true, false},
                        {"", false, false}};
  for (const Case& c : cases)
    EXPECT_EQ(app::chatBaseTakesLoginToken(QString::fromLatin1(c.base), production, c.socket),
              c.login)
        << c.base;
}

TEST(ChatCustomer, FromTheUser) {
  const QString device = QStringLiteral("dev-1");
  auto none = app::chatCustomerFor(nullptr, false, device, QStringLiteral("plenvik"));
  // Without a user record the device id serves both as the identity and as the token, so the chat
  // can still tell one installation from another.
  EXPECT_EQ(none.externalId, device);
  EXPECT_EQ(none.token, device);
  EXPECT_EQ(none.loginState, app::WendleLoginState::loggedOut);
  EXPECT_EQ(none.platform, "macos");
  EXPECT_EQ(none.brand, "plenvik");

  app::UserRecord guest;  // a record without a uid
  guest.token = QStringLiteral("guest-token");
  auto g = app::chatCustomerFor(&guest, false, device, QStringLiteral("plenvik"));
  EXPECT_EQ(g.externalId, device) << "a guest without a uid is known by the device";
  // The identity falls back to the device, but the guest's own token is kept. The two fields are
  // chosen separately.
  EXPECT_EQ(g.token, "guest-token");
  EXPECT_EQ(g.loginState, app::WendleLoginState::guest);

  app::UserRecord user;
  user.uid = QStringLiteral("42");
  user.token = QStringLiteral("login");
  user.name = QStringLiteral("ann");
  user.email = QStringLiteral("ann@example.com");
  auto u = app::chatCustomerFor(&user, true, device, QString());
  EXPECT_EQ(u.externalId, "42");
  EXPECT_EQ(u.token, "login");
  EXPECT_EQ(u.loginState, app::WendleLoginState::loggedIn);
  EXPECT_EQ(u.name, "ann");
  EXPECT_EQ(u.email, "ann@example.com");
  // The device is still reported next to the uid, so it remains available for a base that must not
  // receive the login token.
  EXPECT_EQ(u.device, device);
}

TEST(ChatMetadata, OrderAndTheLastKnownAddress) {
  // Filled by position. The three empty texts are the current address, provider and keyword; the
  // three after them are the last known values, used here because no current address is given.
  app::ChatMetadataFacts f{"plenvik", "1.2.3", "45",           "dev-1",       "web",     "seo", "",
                           "",        "",      "198.51.100.7", "Example ISP", "example", "de"};
  const Json m = app::chatMetadataFrom(f);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the test also relies on the JSON type keeping its keys in
  // the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"App", "Device Brand", "Version", "Build", "Platform",
                                            "Device", "Channel", "Source", "IP", "ISP",
                                            "ISP Keyword", "Detected Country"}));
  EXPECT_EQ(m["IP"], "198.51.100.7");
  EXPECT_EQ(m["ISP"], "Example ISP");
  EXPECT_EQ(m["ISP Keyword"], "example");
  EXPECT_EQ(m["Device Brand"], "apple");
  f.ip = QStringLiteral("203.0.113.9");
  const Json current = app::chatMetadataFrom(f);
  EXPECT_EQ(current["IP"], "203.0.113.9");
  // A current address without a provider leaves the provider empty. Filling it from the last known
  // values would pair the new address with the provider of the old one.
  EXPECT_EQ(current["ISP"], "") << "the three go together";
}

TEST(ChatThemeTable, ThreeBrands) {
  // An arbitrary colour that belongs to none of the brands, so finding it in the theme proves that
  // it was passed through and not taken from a table.
  const QColor app(0x12, 0x34, 0x56);
  const auto tivara = app::chatThemeFor(QStringLiteral("tivara"), app, QStringLiteral("a.png"));
  const auto plenvik = app::chatThemeFor(QStringLiteral("plenvik"), app, QString());
  const auto quorvane = app::chatThemeFor(QStringLiteral("quorvane"), app, QString());
  // The value is read as alpha, red, green, blue, so the leading FF also checks that the colour is
  // fully opaque.
  EXPECT_EQ(tivara.surface.rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(plenvik.surface.rgba(), 0xFF313F53u);
  EXPECT_EQ(tivara.accent.rgba(), 0xFFF8B500u);
  EXPECT_EQ(plenvik.accent.rgba(), 0xFFE65100u);
  EXPECT_EQ(quorvane.accent.rgba(), 0xFF0EBA6Cu);
  EXPECT_EQ(tivara.onAccent.rgba(), 0xFF000000u);
  EXPECT_EQ(quorvane.panel.rgba(), 0xFF122439u);
  // An alpha of 179 out of 255 is about 70 percent. The base colour changes with the brand: black
  // for this one, white for the next.
  EXPECT_EQ(plenvik.subtle, QColor(0, 0, 0, 179));
  EXPECT_EQ(quorvane.subtle, QColor(255, 255, 255, 179));
  EXPECT_EQ(quorvane.error.shade700.rgba(), 0xFFD50000u);
  EXPECT_EQ(tivara.secondaryAccent, app);
  EXPECT_EQ(tivara.avatar, "a.png");
}

class ChatTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads the member at each call, so a test can move the service to another base halfway
    // through.
    service.baseUrl = [this] { return base; };
    service.clientId = [] { return QStringLiteral("plenvik-devstack"); };
    service.takesLoginToken = [](const QString& b) { return b == "https://chat.example"; };
    service.http = http;
    // Each answer counts up, so the number in a token tells how many were issued: "wt_1" coming
    // back twice means the second came from the cache. The expiry is reckoned from the virtual
    // clock, one hour ahead, so advancing that clock is enough to make a token run out.
    http->respond = [this](const HttpRequest&) {
      return answer(200, QByteArray::fromStdString(Json{
                             {"token", "wt_" + std::to_string(++issued)},
                             {"expires_at",
                              app::toStd(app::clock().now().addSecs(3600).toString(
                                  Qt::ISODateWithMs))}}.dump()));
    };
  }
  app::ChatCustomer customer(const char* id = "42") {
    app::ChatCustomer c;
    c.externalId = QString::fromLatin1(id);
    c.token = QStringLiteral("login-token");
    c.loginState = app::WendleLoginState::loggedIn;
    c.device = QStringLiteral("dev-1");
    c.brand = QStringLiteral("plenvik");
    return c;
  }
  // Turns each outcome into one text, so a test can compare a token, a failure or a missing value
  // in the same way.
  QString fetch(const app::ChatCustomer& c) {
    auto out = run(service.fetchToken(c));
    EXPECT_TRUE(out->done);
    if (out->error) return failureOf(out);
    return out->value ? *out->value : QStringLiteral("<none>");
  }

  // Members are built from top to bottom and destroyed in reverse, so the virtual clock is in
  // place before the service exists and is still there when the service goes.
  app::ScopedVirtualClock clock;
  std::shared_ptr<FakeChatHttp> http = std::make_shared<FakeChatHttp>();
  app::AppChatTokenService service;
  QString base = QStringLiteral("https://chat.example");
  int issued = 0;
};

TEST_F(ChatTokenTest, CachedPerCustomerUntilItExpires) {
  EXPECT_EQ(fetch(customer()), "wt_1");
  const HttpRequest& r = http->requests[0];
  EXPECT_EQ(r.url.toString(), "https://chat.example/api/v1/client/customers/token");
  EXPECT_EQ(header(r, "X-Wendle-Client-Id"), "plenvik-devstack");
  EXPECT_EQ(header(r, "X-Wendle-SDK-Version"), "macos/1.0.0");
  EXPECT_EQ(bodyOf(r), (Json{{"token", "login-token"},
                             {"external_id", "42"},
                             {"login_state", "logged_in"},
                             {"device", "dev-1"},
                             {"platform", "macos"},
                             {"brand", "plenvik"}}));
  EXPECT_EQ(fetch(customer()), "wt_1");
  // The repeated token could also come from a service that answers the same twice; the request
  // count shows that nothing was sent.
  EXPECT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(fetch(customer("43")), "wt_2") << "another external id";
  // Moves on by the full 3600 seconds the answer promised, so a token must count as expired once
  // that moment is reached.
  clock->advance(app::Milliseconds(3600 * 1000));
  EXPECT_EQ(fetch(customer("43")), "wt_3") << "expired";
  service.clear();
  EXPECT_EQ(fetch(customer("43")), "wt_4");

  // The test service never sees the login token.
  base = QStringLiteral("https://chat-test.example");
  // Drops the token obtained through the former base, so the fetch has to send a new request whose
  // body can be checked. The device id takes the login token's place there.
  service.clear();
  fetch(customer());
  EXPECT_EQ(bodyOf(http->requests.back())["token"], "dev-1");
}

TEST_F(ChatTokenTest, RefusalsAndBadAnswers) {
  struct Case {
    HttpResponse response;
    const char* failure;
  };
  // The code and message in the body win when present. Otherwise the status supplies a code for
  // 401, 403 and 503, while 404 has none and prints as null. A 200 is no success by itself: a
  // token that is a number or empty, a missing expiry and a body that is not JSON each give a
  // parse failure.
  const Case cases[] = {
      {answer(403, "", ""),
       "HttpException(403) [CUSTOMER_INACTIVE]: Failed to fetch wendle token: 403"},
      {answer(401, "nope", "text/plain"),
       "HttpException(401) [UNAUTHORIZED]: Failed to fetch wendle token: 401"},
      {answer(503, R"({"message":"busy"})"), "HttpException(503) [INTERNAL_ERROR]: busy"},
      {answer(400, R"({"code":"BAD","message":"no"})"), "HttpException(400) [BAD]: no"},
      {answer(404, ""), "HttpException(404) [null]: Failed to fetch wendle token: 404"},
      {answer(200, R"({"token": 5, "expires_at": "2030-01-01T00:00:00Z"})"),
       "ParseException: Malformed token answer"},
      {answer(200, R"({"token": "", "expires_at": "2030-01-01T00:00:00Z"})"),
       "ParseException: Malformed token answer"},
      {answer(200, R"({"token": "wt_9"})"), "ParseException: Malformed token expiry"},
      {answer(200, "not json"), "ParseException: Malformed token answer"},
  };
  for (const Case& c : cases) {
    http->respond = [&](const HttpRequest&) { return c.response; };
    EXPECT_EQ(fetch(customer()), c.failure);
    // A failed fetch must leave nothing in the cache, or the next caller would be handed a token
    // that was never properly issued.
    EXPECT_FALSE(service.token) << c.failure;
  }
  // The held request gets no answer, so the task can end only through its timeout. Advancing the
  // virtual clock by 35 seconds triggers it without any real waiting.
  http->hold = true;
  auto slow = run(service.fetchToken(customer()));
  clock->advance(app::Milliseconds(35000));
  EXPECT_EQ(failureOf(slow), "NetworkException: Request timed out");
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

// The reason form on each brand's chat colours, captured for a look.
TEST(ReasonFormThemes, EachBrand) {
  // The types must be known to QML before the host document that uses them is loaded.
  registerWendleTypes();
  QTemporaryDir dir;
  const QString host = writeReasonHost(dir.path());
  for (const char* word : {"tivara", "plenvik", "quorvane"}) {
    // A new harness for each brand keeps warnings and the scroll position from carrying over. The
    // height of 260 returns in the scroll check below, so the two numbers have to change together.
    testsupport::QmlHarness harness(QSize(320, 260));
    const app::ChatTheme t =
        app::chatThemeFor(QString::fromLatin1(word), QColor(0x0E, 0xBA, 0x6C), QString());
    // Dark text, with a lightness below 128, means a light brand, so the page takes the surface
    // colour; with light text it takes the panel colour. The initial reason is long on purpose, so
    // that the form has to be scrolled.
    QQuickItem* list =
        harness.load(QUrl::fromLocalFile(host),
                     {{"texts", englishTexts()},
                      {"wantsFocus", true},
                      {"initialReason", QStringLiteral("The answer skipped the refund step. ") +
                                            QString(370, QLatin1Char('x'))},
                      // On the page's surface, in the card the rating row gives it.
                      {"pageColor", t.onSurface.lightness() < 128 ? t.surface : t.panel},
                      {"surfaceColor", app::reasonCardColour(t)},
                      {"textColor", t.onSurface},
                      {"accentColor", t.accent},
                      {"accentTextColor", t.onAccent}});
    ASSERT_TRUE(list) << harness.warningText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("focusReports").toInt() == 1; }, 2000));
    QQuickItem* form = harness.item(QStringLiteral("reasonForm"));
    // The list should scroll until the form's end plus a margin of 4 meets the bottom of the
    // viewport. A form ending at 600 would need a position of 600 + 4 - 260 = 344. Scrolling takes
    // time, hence the wait, and a difference of less than one pixel is accepted.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return qAbs(list->property("contentY").toReal() -
                      (form->y() + form->height() + 4 - 260)) < 1;
        },
        3000))
        << "the form's end at the viewport's end";
    // The sentence with its trailing space has 36 characters and the filler 370, which makes 406.
    EXPECT_EQ(harness.text(QStringLiteral("reasonCounterText")), "406/500");
    // The white field stands out of its card (its edge shows).
    EXPECT_GE(
        colourDistance(
            form->property("color").value<QColor>(),
            harness.item(QStringLiteral("reasonFieldBox"))->property("color").value<QColor>()),
        12)
        << "the field's edge is invisible";
    harness.savePng(QStringLiteral("chat"), QStringLiteral("reason_form_") + word);
    // QML reports a broken binding or a missing property as a warning and carries on, so without
    // this check such an error could pass unnoticed.
    EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();
  }
}

}  // namespace
}  // namespace chattest

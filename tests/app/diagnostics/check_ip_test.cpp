// The check-IP lookups: the parsers and tables, the target list and its fallbacks, the refused
// target addresses, the direct check and its fallbacks under STUN and IP-service faults against
// the development stack, the check through the tunnel (a STUN answer that is no address, region
// masking), odd IP-information fields, two target runs one after the other, the country's
// name, the latency colours, and the page in each theme with the tunnel down and up.

#include "diagnostics_world.h"

#include "app/diagnostics/check_ip.h"
#include "app/diagnostics/check_ip_page.h"
#include "app/shell/theme.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace diagnosticstest;
using app::Milliseconds;

namespace {

// Fixture for the check-IP cases. Some call the parsers, tables and target list directly and need
// no server. The others start the development stack with startNetStack(), bend its STUN or
// IP-information answers through control(), and then run a check, either as a coroutine through
// within() or through a CheckIpPageState, and compare the facts or texts that come out. Settings,
// remote configuration and locale are reached through shared instances, so the order of steps
// inside a case matters.
class CheckIpTest : public DiagnosticsWorld {
 protected:
  // Copies each key of the client configuration's "connection" object into the shared Settings
  // under "connection.<key>". It has to run before any check that should reach the stack, and
  // before control(), which needs the stack's control URL.
  void startNetStack() {
    startStack();
    const Json client = stack->clientConfig();
    auto& settings = platform::Settings::instance();
    for (auto it = client["connection"].begin(); it != client["connection"].end(); ++it)
      settings.set(QStringLiteral("connection.") + QString::fromStdString(it.key()), it.value());
  }
  // Posts a JSON body to the stack's control server and waits for the reply. A wait that runs out
  // marks the test as failed but lets it go on. Parsing runs with exceptions off, so an answer
  // that is not JSON comes back as a discarded value instead of throwing.
  Json control(const QString& path, const Json& body) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(stack->controlUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(body.dump()));
    EXPECT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, 10000));
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return Json::parse(answer.begin(), answer.end(), nullptr, false);
  }
  template <typename T>
  T within(QCoro::Task<T> task) {
    // The task is moved because a QCoro::Task cannot be copied.
    return await(std::move(task), Milliseconds(50));
  }
};

TEST_F(CheckIpTest, TheParsersReadWhatTheServicesSend) {
  using P = std::pair<QString, QString>;
  // The text is trimmed, then split after an upper-case "AS" with digits that is followed by a
  // name. Whatever does not fit that form, such as a lower-case prefix or a bare "AS64500", stays
  // whole in the second half and leaves the number empty.
  EXPECT_EQ(app::splitAsnOrg(" AS64500 Example Telecom "), (P{"AS64500", "Example Telecom"}));
  EXPECT_EQ(app::splitAsnOrg("Example Telecom"), (P{"", "Example Telecom"}));
  EXPECT_EQ(app::splitAsnOrg("as64500 lower"), (P{"", "as64500 lower"}));
  EXPECT_EQ(app::splitAsnOrg("AS64500"), (P{"", "AS64500"}));
  EXPECT_EQ(app::splitAsnOrg(""), (P{"", ""}));

  struct Loc {
    const char* text;
    std::optional<double> lat, lon;
  };
  // Latitude and longitude come as a pair or not at all: "34.05" has one part, "1,2,3" has three
  // and "a,2" has a part that is no number, so all three give two empty values.
  for (const Loc& c :
       {Loc{"34.0522,-118.2437", 34.0522, -118.2437}, Loc{" 1 , 2 ", 1, 2}, Loc{"34.05", {}, {}},
        Loc{"1,2,3", {}, {}}, Loc{"a,2", {}, {}}, Loc{"", {}, {}}}) {
    const auto [lat, lon] = app::parseLatLon(QString::fromLatin1(c.text));
    EXPECT_EQ(lat, c.lat) << c.text;
    EXPECT_EQ(lon, c.lon) << c.text;
  }

  // IPv4-mapped addresses do not count as IPv6 here, while link-local fe80::1 does. The target
  // check below refuses fe80::1, so neither function can stand in for the other.
  for (const auto& [text, expected] :
       std::vector<std::pair<const char*, bool>>{{"2001:db8:113::10", true},
                                                 {"::1", false},
                                                 {"::", false},
                                                 {"::ffff:203.0.113.10", false},
                                                 {"203.0.113.10", false},
                                                 {"garbage", false},
                                                 {"fe80::1", true}})
    EXPECT_EQ(app::isPublicIpv6(QString::fromLatin1(text)), expected) << text;

  for (const auto& [text, refused] :
       std::vector<std::pair<const char*, bool>>{{"127.0.0.1", true},
                                                 {"10.1.2.3", true},
                                                 {"172.16.0.1", true},
                                                 {"172.32.0.1", false},
                                                 {"192.168.1.1", true},
                                                 {"169.254.0.1", true},
                                                 {"100.64.0.1", true},
                                                 {"100.128.0.1", false},
                                                 {"0.0.0.0", true},
                                                 {"224.0.0.1", true},
                                                 {"203.0.113.10", false},
                                                 {"::1", true},
                                                 {"::", true},
                                                 {"fe80::1", true},
                                                 {"fd00::1", true},
                                                 {"ff02::1", true},
                                                 {"::ffff:127.0.0.1", true},
                                                 {"2001:db8::1", false}})
    EXPECT_EQ(app::isRefusedTargetAddress(QHostAddress(QString::fromLatin1(text))), refused)
        << text;

  // A code is accepted only as two letters and comes back in lower case; path characters or a
  // third letter give an empty string, which callers can treat as "no country".
  EXPECT_EQ(app::safeCountryCode("US"), "us");
  EXPECT_EQ(app::safeCountryCode("../x"), "");
  EXPECT_EQ(app::safeCountryCode("usa"), "");
  EXPECT_EQ(app::countryNameTable("cn"), "China");
  EXPECT_EQ(app::countryNameTable("zz"), "");
  ASSERT_TRUE(app::countryCentre("cn"));
  // The pair holds latitude first, then longitude. The margin of two degrees allows for different
  // ideas of where a country's centre lies.
  EXPECT_NEAR(app::countryCentre("cn")->first, 35.9, 2.0);
  EXPECT_NEAR(app::countryCentre("cn")->second, 104.2, 2.0);
  EXPECT_FALSE(app::countryCentre("zz"));

  EXPECT_EQ(app::targetDisplayName("WeChat", "zh_hans"), "微信");
  EXPECT_EQ(app::targetDisplayName("WeChat", "en"), "WeChat");
  EXPECT_EQ(app::targetDisplayName("Lab", "zh_hans"), "Lab");
}

TEST_F(CheckIpTest, TheTargetListFallsBackToTheBuiltInOnes) {
  const QList<app::CheckTarget> defaults = app::defaultCheckTargets();
  ASSERT_EQ(defaults.size(), 8);
  EXPECT_EQ(defaults[0].name, "Bilibili");
  // The checks go by position: index 3 is still domestic and index 4 is not, so reordering the
  // built-in list breaks them even if its contents stay the same.
  EXPECT_TRUE(defaults[3].domestic);
  EXPECT_FALSE(defaults[4].domestic);
  EXPECT_EQ(defaults[7].name, "jsDelivr");
  // Each of these gives the whole built-in list, not a shorter or empty one. The last falls back
  // although its second entry has both a name and a host, whereas the list further down merely
  // loses its nameless entry.
  for (const char* bad :
       {"", "not json", "{}", "[]", R"([{"name": "x"}])", R"([1, {"name": "a", "host": "b"}])"}) {
    remote("check_ip_conn_targets", QString::fromLatin1(bad));
    EXPECT_EQ(app::loadCheckTargets(), defaults) << bad;
  }
  // Five entries go in and four come out, as the one without a name is dropped. The port may be a
  // string: "8443" is read as 8443, while "x" and a missing port give 443. The string "false" and
  // the number 0 both mean not domestic, and a missing "domestic" means true.
  remote(
      "check_ip_conn_targets",
      R"([{"name": " Lab ", "host": "white.test"}, {"name": "B", "host": "b.test", "port": "8443",
             "domestic": "false"}, {"name": "C", "host": "c.test", "port": "x", "domestic": 0},
             {"name": "D", "host": "d.test", "domestic": true}, {"host": "no-name"}])");
  const QList<app::CheckTarget> list = app::loadCheckTargets();
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0], (app::CheckTarget{"Lab", "white.test", 443, true}));
  EXPECT_EQ(list[1], (app::CheckTarget{"B", "b.test", 8443, false}));
  EXPECT_EQ(list[2], (app::CheckTarget{"C", "c.test", 443, false}));
  EXPECT_EQ(list[3], (app::CheckTarget{"D", "d.test", 443, true}));
}

TEST_F(CheckIpTest, TargetsOnlyOnPort443AndNeverAtTheUsersOwnNetwork) {
  // A TLS listener on loopback would answer, but loopback is refused; another port too.
  EXPECT_EQ(within(app::probeTarget({"L", "127.0.0.1", 443, true})), std::nullopt);
  EXPECT_EQ(within(app::probeTarget({"P", "203.0.113.10", 8443, true})), std::nullopt);
  // A name with an empty label cannot be resolved; the failed lookup ends as no latency, not as an
  // error.
  EXPECT_EQ(within(app::probeTarget({"N", "no..such-host.invalid", 443, true})), std::nullopt);
}

// The three blocks build on each other. The STUN servers silenced in the second are still silent
// in the third, which then takes away the next source as well, so the blocks cannot be reordered
// or run alone.
TEST_F(CheckIpTest, TheDirectCheckAndItsFallbacks) {
  startNetStack();
  {
    SCOPED_TRACE("every service answers");
    const app::AddressFacts f = within(app::checkDirect(*service));
    EXPECT_EQ(f.ipv4, "203.0.113.10");
    EXPECT_EQ(f.countryCode, "us");
    EXPECT_EQ(f.isp, "Example Telecom");
    EXPECT_EQ(f.asn, "AS64500");
    EXPECT_EQ(f.city, "Los Angeles");
    EXPECT_EQ(f.latitude, 34.0522);
    EXPECT_FALSE(f.ipv4IsServer);
  }
  {
    SCOPED_TRACE("STUN silent: the IP-information service's address");
    // All three servers have to be silent, since an answer from one of them could supply the
    // address before the fallback is reached.
    for (const char* server : {"stun1", "stun2", "stun6"})
      control("/control/stun", Json{{"server", server}, {"mode", "silent"}});
    // The changed organisation marks this answer: "AS1 One" splits into AS1 and One, which differ
    // from the first block's values and so show where the facts came from.
    control("/control/network", Json{{"ip_info", {{"*", {{"org", "AS1 One"}}}}}});
    const app::AddressFacts f = within(app::checkDirect(*service));
    EXPECT_EQ(f.ipv4, "203.0.113.10");
    EXPECT_EQ(f.asn, "AS1");
    EXPECT_EQ(f.isp, "One");
  }
  {
    SCOPED_TRACE("STUN silent and the IP information down: the public-IP service");
    host("ipinfo")->setDown(true);
    const app::AddressFacts f = within(app::checkDirect(*service));
    EXPECT_EQ(f.ipv4, "203.0.113.10");
    EXPECT_EQ(f.countryCode, "us") << "from the country lookup";
    // The country still has a lookup of its own, but with the IP-information service down nothing
    // fills in the provider or the coordinates.
    EXPECT_EQ(f.isp, "");
    EXPECT_FALSE(f.latitude);
  }
}

TEST_F(CheckIpTest, OddIpInformationFieldsGiveEmptyFactsNotAFailure) {
  startNetStack();
  // Each field is wrong in its own way. "../x" is no two-letter code, "north,south" holds no
  // numbers and the city is null, so those facts stay empty. The number 42 is turned into text,
  // and having no AS prefix it lands whole in the provider's name.
  control(
      "/control/network",
      Json{{"ip_info",
            {{"*",
              {{"country", "../x"}, {"loc", "north,south"}, {"org", 42}, {"city", nullptr}}}}}});
  const app::AddressFacts f = within(app::checkDirect(*service));
  EXPECT_EQ(f.ipv4, "203.0.113.10") << "the address still shows";
  EXPECT_EQ(f.countryCode, "") << "no file name or key from outside";
  EXPECT_FALSE(f.latitude);
  EXPECT_FALSE(f.longitude);
  EXPECT_EQ(f.asn, "");
  EXPECT_EQ(f.isp, "42");
  EXPECT_EQ(f.city, "");
}

TEST_F(CheckIpTest, ThroughTheTunnelAStunAnswerThatIsNoAddressGivesTheNodesAddress) {
  startNetStack();
  // Set before refreshStatus(), which is what makes the service see the tunnel as up.
  bridge->tunnelRuns = true;
  runDone(service->refreshStatus(true));
  ASSERT_TRUE(service->tunnelUp());
  // The call itself succeeds and only its content is useless, so the check has to validate the
  // text and cannot rely on the reply's status.
  bridge->scripts["get_stun_ip"] = [](const platform::MethodCall&) {
    return platform::MethodReply::success(QVariantMap{{"ip", "not an address"}});
  };
  // With no usable STUN answer the facts come from this row and the region: "ip" becomes the
  // address shown, and "us_la" gives the country "us".
  const QVariantMap node{{"host", "us-la-1.nodes.plenvik.test"},
                         {"ip", "198.51.100.2"},
                         {"status_ip", ""},
                         {"region", "us_la"},
                         {"ipv6_enable", "false"}};
  app::AddressFacts f = within(app::checkTunnelled(*service, node, "us_la"));
  EXPECT_EQ(f.ipv4, "198.51.100.2");
  EXPECT_TRUE(f.ipv4IsServer) << "shown as check_ip_server_ip";
  EXPECT_EQ(f.countryCode, "us");
  EXPECT_TRUE(f.latitude && f.longitude) << "the country's centre";
  EXPECT_EQ(f.city, "");

  bridge->scripts["get_stun_ip"] = [](const platform::MethodCall&) {
    return platform::MethodReply::success(QVariantMap{{"ip", "198.51.100.9"}});
  };
  // STUN now gives a real address, so the node's is no longer used and ipv4IsServer turns false.
  // Masking takes away the country and the marker for "tw" but leaves the address.
  app::service<app::RemoteConfig>().regionMasking = true;
  f = within(app::checkTunnelled(*service, node, "tw"));
  EXPECT_EQ(f.ipv4, "198.51.100.9");
  EXPECT_FALSE(f.ipv4IsServer);
  EXPECT_EQ(f.countryCode, "") << "masked: no country";
  EXPECT_FALSE(f.latitude) << "masked: no marker";
}

TEST_F(CheckIpTest, OfTwoTargetRunsOnlyTheSecondShowsEvenWhenTheFirstAnswersLater) {
  startNetStack();
  remote(
      "check_ip_conn_targets",
      R"([{"name": "A", "host": "a.test"}, {"name": "B", "host": "b.test", "domestic": false}])");
  // Each measurement waits until the test answers it, remembering the run it belongs to.
  struct Measurement {
    int run = 0;
    std::optional<int> latency;
    // Holds the probe back until answer() sets it, which lets the test choose the order in which
    // the runs finish.
    app::AsyncEvent answered;
  };
  // The measurements are held by pointer because the vector grows from two to four while the first
  // two are being waited on, and a waiting event must not move. Declared before the page, they
  // also outlive it.
  std::vector<std::unique_ptr<Measurement>> measurements;
  app::CheckIpPageState page;
  page.setTargetProbe([&](app::CheckTarget) -> QCoro::Task<std::optional<int>> {
    measurements.push_back(std::make_unique<Measurement>());
    Measurement* m = measurements.back().get();
    // Read before the first suspension, so it names the run that started this probe; after the
    // wait the counter may already belong to a later run.
    m->run = page.runCounter();
    co_await m->answered.wait();
    co_return m->latency;
  });
  auto answer = [&](int run, std::optional<int> latency) {
    for (auto& m : measurements)
      if (m->run == run) {
        // The latency is stored before the event is set, because a resumed probe reads it straight
        // away.
        m->latency = latency;
        m->answered.set();
      }
  };
  // Lists the domestic badges first, then the international ones; with one target of each kind
  // that is A, then B.
  auto badges = [&] {
    QStringList out;
    for (const QVariantList& rows : {page.domesticTargets(), page.internationalTargets()})
      for (const QVariant& row : rows) out << row.toMap().value("badge").toString();
    return out;
  };
  page.componentComplete();
  // The page's first build checks the address, then measures (the first run).
  ASSERT_TRUE(until([&] { return !page.checking() && measurements.size() == 2; }));
  ASSERT_EQ(page.runCounter(), 1);
  page.checkTargets();
  // Checked without waiting: checkTargets() starts both probes before it returns, while the first
  // run's two are still held back.
  ASSERT_EQ(measurements.size(), 4u);
  EXPECT_TRUE(page.measuring());

  answer(2, 20);
  ASSERT_TRUE(until([&] { return !page.measuring(); }));
  const QString ms = "20 " + app::service<app::LocaleModel>().translate(
                                 "check_ip_conn_unit", app::TranslationLookup{.defaultText = "ms"});
  EXPECT_EQ(badges(), (QStringList{ms, ms}));
  answer(1, std::nullopt);  // the first run's results come last: dropped
  // Gives the late probes time to resume and finish. Without it the comparison below would pass
  // simply because they had not run yet.
  settle();
  EXPECT_EQ(badges(), (QStringList{ms, ms}));
}

TEST_F(CheckIpTest, EachLatencyShowsInItsColour) {
  startNetStack();
  // The loopback hosts are refused by the real probe, so the page's own first run measures nothing
  // and cannot be mistaken for the latencies set below.
  remote("check_ip_conn_targets", R"([{"name": "Fast", "host": "127.0.0.1"},
      {"name": "Medium", "host": "127.0.0.1"}, {"name": "Slow", "host": "127.0.0.1"},
      {"name": "Gone", "host": "127.0.0.1", "domestic": false}])");
  agreePolicy();
  app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
      std::make_shared<app::splash::PassOn>());
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));
  router().goNamed("checkIp");
  ASSERT_TRUE(until([&] { return shown("checkIpPage") && shown("targetBadge_Gone"); }));
  auto* page = qobject_cast<app::CheckIpPageState*>(
      shown("checkIpPage")->property("pageState").value<QObject*>());
  ASSERT_NE(page, nullptr);
  // 499 and 500 stand on either side of the limit between the second and third colours. 149 shows
  // the theme's main colour, and no latency at all has a colour of its own.
  const QMap<QString, std::optional<int>> latencies{
      {"Fast", 149}, {"Medium", 499}, {"Slow", 500}, {"Gone", std::nullopt}};
  // The map is captured by value because the page belongs to the running app and keeps the probe
  // after this function's locals are gone.
  page->setTargetProbe([latencies](app::CheckTarget t) -> QCoro::Task<std::optional<int>> {
    co_return latencies.value(t.name);
  });
  page->checkTargets();
  // The earlier run could not produce "500 ", so seeing it means the new probe's results have
  // reached the badges.
  ASSERT_TRUE(until([&] { return textOf("targetBadge_Slow").startsWith("500 "); }));
  struct Case {
    const char* name;
    QColor colour;
  };
  for (const Case& c :
       {Case{"Fast", app::AppTheme::current().mainColour()},
        Case{"Medium", QColor::fromRgba(0xFFFBC02D)}, Case{"Slow", QColor::fromRgba(0xFFFF9800)},
        Case{"Gone", QColor::fromRgba(0xFFF44336)}}) {
    const QString name = QStringLiteral("targetBadge_") + c.name;
    ASSERT_TRUE(shown(name)) << c.name;
    EXPECT_EQ(shown(name)->property("color").value<QColor>(), c.colour) << c.name;
  }
  EXPECT_EQ(textOf("targetBadge_Gone"),
            app::service<app::LocaleModel>().translate("check_ip_conn_timeout"));
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(CheckIpTest, TheCountryIsNamedByItsTranslationElseItsEnglishNameElseItsCode) {
  startNetStack();
  app::LocaleModel& locale = app::service<app::LocaleModel>();
  app::CheckIpPageState page;
  // Answers at once with no latency, so that each run ends without touching a target.
  page.setTargetProbe(
      [](app::CheckTarget) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; });
  page.componentComplete();
  ASSERT_TRUE(until([&] { return page.runCounter() == 1; })) << "the first check has ended";
  struct Case {
    const char* country;  // as the IP-information service sends it
    const char* translation;
    const char* shown;
  };
  // The translated case must come last, since the table it applies stays in the shared locale and
  // would also rename the first "CW". The code's case does not matter on input: "CW" and "cw" find
  // the same country, and the unknown "qq" is shown as "QQ".
  for (const Case& c : {Case{"CW", nullptr, "Curaçao"}, Case{"qq", nullptr, "QQ"},
                        Case{"cw", "Curaçao (translated)", "Curaçao (translated)"}}) {
    SCOPED_TRACE(c.country);
    control("/control/network", Json{{"ip_info", {{"*", {{"country", c.country}}}}}});
    if (c.translation) locale.applyDownloadedTable(locale.language(), {{"cw", c.translation}});
    // Taken before refresh(), so the wait ends only when this refresh has finished its check, not
    // on the count an earlier one left.
    const int runs = page.runCounter();
    page.refresh();
    ASSERT_TRUE(until([&] { return page.runCounter() == runs + 1; }));
    EXPECT_EQ(page.countryName(), QString::fromUtf8(c.shown));
  }
}

TEST_F(CheckIpTest, IPv6DetailsOnlyFromAnotherAutonomousSystem) {
  app::AddressFacts same;
  same.asn = "AS1";
  same.ipv6 = {"2001:db8::1", "One", "AS1", false};
  // When both addresses share an autonomous system the IPv6 number and provider would only repeat
  // the IPv4 ones, so they are cleared and the address alone stays.
  app::keepIpv6Details(same);
  EXPECT_EQ(same.ipv6.asn, "");
  EXPECT_EQ(same.ipv6.isp, "");
  EXPECT_EQ(same.ipv6.ip, "2001:db8::1");
  // The copy keeps "AS1" as the IPv4 side's system; only the IPv6 part is replaced, so AS2 against
  // AS1 is the difference that keeps the details.
  app::AddressFacts other = same;
  other.ipv6 = {"2001:db8::1", "Two", "AS2", false};
  app::keepIpv6Details(other);
  EXPECT_EQ(other.ipv6.asn, "AS2");
  EXPECT_EQ(other.ipv6.isp, "Two");
}

TEST_F(CheckIpTest, ThePageInEachThemeWithTheTunnelDownAndUp) {
  startNetStack();
  // One host is refused and the other cannot be resolved, so neither target yields a latency and
  // the badges do not depend on the network.
  remote(
      "check_ip_conn_targets",
      R"([{"name": "Bilibili", "host": "127.0.0.1"}, {"name": "GitHub", "host": "no..such-host.invalid", "domestic": false}])");
  agreePolicy();
  app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
      std::make_shared<app::splash::PassOn>());
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));
  bridge->scripts["get_stun_ip"] = [](const platform::MethodCall&) {
    return platform::MethodReply::success(QVariantMap{{"ip", "198.51.100.2"}});
  };
  // The three themes share one running app, so each round has to undo the last one: the tunnel
  // goes down again before the page opens, and the page is left at the end.
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    bridge->tunnelRuns = false;
    runDone(service->refreshStatus(false, false, true));
    router().goNamed("checkIp");
    const bool shownInTime =
        until([&] { return shown("checkIpV4") && shown("targetBadge_GitHub"); }, Milliseconds(50));
    // Saved before the assertion below ends the test, so that a page that never got ready leaves a
    // picture to look at.
    if (!shownInTime)
      harness->savePng("app.diagnostics", QStringLiteral("check_ip_stuck_%1").arg(brand));
    ASSERT_TRUE(shownInTime);
    EXPECT_EQ(textOf("checkIpV4"), "●●●.●●●.●●●.●●●");
    EXPECT_EQ(textOf("checkIpStatus"),
              app::service<app::LocaleModel>().translate("check_ip_disconnected"));
    EXPECT_EQ(textOf("checkIpPlace"), "Los Angeles, California");
    EXPECT_EQ(textOf("checkIpIsp"), "Example Telecom");
    EXPECT_EQ(textOf("targetBadge_GitHub"),
              app::service<app::LocaleModel>().translate("check_ip_conn_timeout"));
    harness->savePng("app.diagnostics", QStringLiteral("check_ip_down_%1").arg(brand));
    ASSERT_TRUE(clickShown("checkIpV4Eye"));
    EXPECT_EQ(textOf("checkIpV4"), "203.0.113.10");
    harness->savePng("app.diagnostics", QStringLiteral("check_ip_revealed_%1").arg(brand));

    // Connect: the page checks again, through the tunnel.
    bridge->tunnelRuns = true;
    runDone(service->refreshStatus(true, false, true));
    // All parts are awaited together, because status, label and address need not change in the
    // same step. The address was revealed just before, so its return to dots is a sign that the
    // new check has replaced it.
    ASSERT_TRUE(until(
        [&] {
          return textOf("checkIpStatus") ==
                     app::service<app::LocaleModel>().translate("check_ip_connected") &&
                 textOf("checkIpV4") == "●●●.●●●.●●●.●●●" && shown("checkIpV4Eye") &&
                 textOf("checkIpV4Label") ==
                     app::service<app::LocaleModel>().translate("check_ip_vpn_ip");
        },
        Milliseconds(50)));
    EXPECT_EQ(textOf("checkIpV4"), "●●●.●●●.●●●.●●●") << "masked again after a check";
    ASSERT_TRUE(clickShown("checkIpV4Eye"));
    EXPECT_EQ(textOf("checkIpV4"), "198.51.100.2");
    harness->savePng("app.diagnostics", QStringLiteral("check_ip_up_%1").arg(brand));
    EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
    // Leaves the page and handles the pending events before the next theme is applied, so that the
    // next round opens the page afresh with its address masked.
    router().goNamed("home");
    app::VirtualClock::drainEvents();
  }
}

}  // namespace

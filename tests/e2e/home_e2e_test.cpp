// The home screen end to end: the real Plenvik (offscreen, driven through its automation
// socket), the real helper (started on demand by the spawner) with the test build of the
// tunnel core, the development backend and a node server. Privacy consent, sign in with the
// demo account, pick a region, connect, fetch a page through the node (in tunnel mode also a
// name through the tunnel's resolver), disconnect, with screenshots of the home screen on the
// way. Twice: in tunnel mode inside a small network lab (root: the helper as root, the node
// server in its own namespace, a web server in the "internet" one), and in proxy mode with the
// helper run by this user on loopback, where a tester's port check on the about page also sees
// the core's two local proxies while connected.

#include "connect_control_check.h"
#include "e2e_world.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using e2e::control;
using e2e::plenvik;
using e2e::readJson;

class HomeEndToEnd : public e2e::AppWorld {
 protected:
  // The connect control as the user sees it in a screenshot: the power icon (or the
  // connection picture) stands out from the ring's background, and the ring's leftmost dash is
  // painted over its whole stroke.
  void lookAtTheConnectControl(const QString& name) {
    SCOPED_TRACE(name.toStdString());
    const QImage image = client.screenshot();
    ASSERT_FALSE(image.isNull());
    const QJsonObject ring = client.find("connectRing");
    ASSERT_TRUE(ring.value("found").toBool());
    const double scale =
        image.width() / client.request({{"cmd", "window"}}).value("width").toDouble();
    auto property = [&](const char* p) {
      return client.request({{"cmd", "property"}, {"name", "connectRing"}, {"property", p}})
          .value("value")
          .toDouble();
    };
    const testsupport::ConnectRingShape shape{
        QRectF(ring.value("x").toDouble() * scale, ring.value("y").toDouble() * scale,
               ring.value("width").toDouble() * scale, ring.value("height").toDouble() * scale),
        property("strokeWidth") * scale, static_cast<int>(property("dashCount")),
        property("angle")};
    EXPECT_GT(testsupport::middlePixelsApart(image, shape), 100)
        << "the connect control's middle is a plain disc";
    EXPECT_EQ(testsupport::leftmostDashGap(image, shape), QString());
  }
  // Starts Plenvik, accepts the privacy policy, signs in with the demo account from the
  // connect control's account prompt and picks the first region. `disconnected` is the status
  // word before any connect.
  void startSignInAndPickARegion(const QString& shotPrefix) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(
        client.waitForText("homeStatusText", [](const QString& t) { return !t.isEmpty(); }));
    disconnected = client.text("homeStatusText");
    shot(shotPrefix + "disconnected");
    lookAtTheConnectControl(shotPrefix + "disconnected");

    // Without an account the connect control asks for one; its second control signs in.
    ASSERT_TRUE(client.click("connectButton"));
    ASSERT_TRUE(client.waitForVisible("accountChoiceButton")) << dialog();
    ASSERT_TRUE(client.click("accountChoiceButton"));
    ASSERT_TRUE(client.waitForVisible("email_field")) << names().toStdString();
    ASSERT_TRUE(client.type("email_field", "demo"));
    ASSERT_TRUE(client.type("password_field", "plenvik-demo"));
    ASSERT_TRUE(client.click("login_button"));
    ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << dialog();

    // Pick a region: the region test probes the node server and selects it.
    ASSERT_TRUE(client.waitForVisible("regionSelector")) << names().toStdString();
    ASSERT_TRUE(client.click("regionSelector"));
    ASSERT_TRUE(client.waitForVisible("nodesPage")) << names().toStdString();
    QString region;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          for (const QString& n : names().split(", "))
            if (n.startsWith("region_") && !n.startsWith("regionList") &&
                !n.startsWith("regionSelector")) {
              region = n;
              return true;
            }
          return false;
        },
        30000))
        << names().toStdString();
    ASSERT_TRUE(client.click(region));
    ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << names().toStdString();
    ASSERT_TRUE(client.waitForText(
        "regionSelectorType", [](const QString& t) { return !t.isEmpty(); }, 30000))
        << names().toStdString();
  }

  // Connects, held at the user-status refresh by a slow backend ("connecting" on the screen),
  // then through the helper and the core to the node, until "Connected".
  void connect(const QString& shotPrefix) {
    const QString api = readJson(stackDir + "/devstack.json")
                            .value("hosts")
                            .toArray()
                            .first()
                            .toObject()
                            .value("name")
                            .toString();
    ASSERT_TRUE(
        control(controlUrl + "/control/host", QJsonObject{{"host", api}, {"delay_ms", 3000}}));
    ASSERT_TRUE(client.click("connectButton"));
    ASSERT_TRUE(client.waitForText(
        "homeStatusText", [&](const QString& t) { return t != disconnected; }, 5000));
    const QString connecting = client.text("homeStatusText");
    shot(shotPrefix + "connecting");
    ASSERT_TRUE(control(controlUrl + "/control/host", QJsonObject{{"host", api}, {"delay_ms", 0}}));
    ASSERT_TRUE(client.waitForText(
        "homeStatusText", [&](const QString& t) { return t == "Connected"; }, 60000))
        << client.text("homeStatusText").toStdString() << " / " << dialog();
    EXPECT_NE(connecting, disconnected);
    // The popular-sites page opens after the connect; the navigation bar leads home again.
    if (testsupport::waitFor([&] { return !client.visible("homeScreen"); }, 5000)) {
      ASSERT_TRUE(client.click("nav_home"));
    }
    ASSERT_TRUE(client.waitForVisible("connectButton", 10000)) << names().toStdString();
    shot(shotPrefix + "connected");
    lookAtTheConnectControl(shotPrefix + "connected");
  }

  // Disconnects until the first status word is back. A tap right after the connect's end is
  // dropped as a repeat, so it is tapped until the word moves.
  void disconnect() {
    bool tapped = false;
    for (int i = 0; i < 5 && !tapped; ++i) {
      ASSERT_TRUE(client.click("connectButton"));
      tapped = client.waitForText(
          "homeStatusText", [](const QString& t) { return t != "Connected"; }, 1000);
    }
    ASSERT_TRUE(tapped);
    ASSERT_TRUE(client.waitForText(
        "homeStatusText", [&](const QString& t) { return t == disconnected; }, 30000))
        << client.text("homeStatusText").toStdString() << " / " << dialog();
  }

  // From home: the about page (through the account menu of the navigation bar) and its local
  // port check (a tester's); the dialog's lines, then back home. Empty when a step failed.
  QString checkPorts() {
    auto step = [&](bool done, const char* what) {
      if (!done) ADD_FAILURE() << what << ": " << names().toStdString();
      return done;
    };
    if (!step(client.click("nav_accountMenu"), "the account menu") ||
        !step(client.waitForVisible("account_about"), "its about row") ||
        !step(client.click("account_about"), "the about row") ||
        !step(client.waitForVisible("portCheckButton"), "the port check") ||
        !step(client.click("portCheckButton"), "the port check's button") ||
        !step(client.waitForVisible("portCheckText"), "the port check's dialog"))
      return {};
    const QString lines = client.text("portCheckText");
    step(client.click("portCheckClose"), "the dialog's close");
    step(client.click("nav_home") || client.click("pageBack"), "the way home");
    step(client.waitForVisible("connectButton", 10000), "home");
    return lines;
  }

  // Opens a route in the running Plenvik: a second start hands the link over and ends.
  void openRoute(const QString& route) {
    QProcess second;
    second.setProcessEnvironment(testsupport::offscreenEnvironment(home.path()));
    second.start(plenvik(), {"--config", home.filePath("config.json"), "plenvik:/open/" + route});
    ASSERT_TRUE(second.waitForFinished(20000));
  }
  // Chooses a mode on the routing-mode page (the tip is closed) and waits until the tunnel is
  // up again.
  void chooseMode(const QString& key) {
    ASSERT_TRUE(client.waitForVisible("mode_" + key)) << names().toStdString();
    ASSERT_TRUE(client.click("mode_" + key));
    if (testsupport::waitFor([&] { return client.visible("popup_dismiss_button"); }, 2000)) {
      ASSERT_TRUE(client.click("popup_dismiss_button"));
    }
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return client.request({{"cmd", "find"}, {"name", "mode_" + key}}).value("found").toBool();
        },
        5000));
  }
  // Adds a rule on the routing-mode page's editor.
  void addRule(const QString& rule) {
    ASSERT_TRUE(client.waitForVisible("ruleInput")) << names().toStdString();
    ASSERT_TRUE(client.type("ruleInput", rule));
    ASSERT_TRUE(client.click("addRuleButton"));
    ASSERT_TRUE(client.waitForVisible("selectedSet_" + rule)) << names().toStdString();
  }
  // Waits until the names are seen from where the table says, fetched by name through the
  // tunnel's resolver (the restart of the tunnel takes a moment, longer on a loaded machine).
  void expectSeen(const std::vector<std::pair<const char*, const char*>>& table) {
    for (const auto& [url, from] : table) {
      coretest::Fetch got;
      const bool seen = testsupport::waitFor(
          [&] {
            got = coretest::fetch(*lab, QString::fromLatin1(url), {"--resolver", "100.64.164.3"});
            return got.body == QLatin1String(from);
          },
          60000);
      EXPECT_TRUE(seen) << url << " seen from " << got.body.toStdString() << " "
                        << got.error.toStdString() << ", expected " << from;
    }
  }

  QString disconnected;
};

TEST_F(HomeEndToEnd, SignInPickARegionConnectFetchThroughTheNodeAndDisconnect) {
  const QString why = e2e::RunLab::unavailableReason();
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString()
                 << ": the end-to-end run in tunnel mode needs the network lab";
  ASSERT_NO_FATAL_FAILURE(startArrangement(e2e::RunLab::Mode::Namespaces));
  ASSERT_NO_FATAL_FAILURE(startSignInAndPickARegion("home_"));
  const QString before = lab->clientNetworkState();
  ASSERT_NO_FATAL_FAILURE(connect("home_"));

  // A page by address from the client namespace: the web server sees the node's address.
  const coretest::Fetch page =
      coretest::fetch(*lab, QStringLiteral("http://%1/whoami").arg(coretest::kWeb));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_EQ(page.body, coretest::kNodeSeen);
  EXPECT_TRUE(coretest::waitForLogLine(*lab, "web.log", {coretest::kNodeSeen, "/whoami"}));

  // A name through the tunnel's resolver: dig gets its address, asked at the node (the lab's
  // DNS server sees the node's address), and the page comes by that name through the node.
  int digExit = -1;
  const QString address =
      lab->run(lab->client, "dig", {"+short", "+time=5", "+tries=1", "@100.64.164.3", "white.test"},
               &digExit);
  EXPECT_EQ(digExit, 0);
  EXPECT_EQ(address.trimmed(), "203.0.113.10");
  EXPECT_TRUE(coretest::waitForLogLine(*lab, "dns.log", {coretest::kNodeSeen, "white.test A"}));
  const coretest::Fetch byName = coretest::fetch(*lab, QStringLiteral("http://white.test/whoami"),
                                                 {"--resolver", "100.64.164.3"});
  EXPECT_EQ(byName.status, 200) << byName.error.toStdString();
  EXPECT_EQ(byName.body, coretest::kNodeSeen);
  EXPECT_TRUE(
      coretest::waitForLogLine(*lab, "web.log", {coretest::kNodeSeen, "white.test", "/whoami"}));

  // After the disconnect the client's routes are as they were.
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_TRUE(testsupport::waitFor([&] { return lab->clientNetworkState() == before; }, 10000))
      << lab->clientNetworkState().toStdString();
  const coretest::Fetch direct =
      coretest::fetch(*lab, QStringLiteral("http://%1/whoami").arg(coretest::kWeb));
  EXPECT_EQ(direct.body, coretest::kClientSeen) << direct.error.toStdString();
}

// Routing modes while connected: each choice restarts the tunnel with the mode's rules, as the
// core routes them. With a set for white.test in the included mode only white.test goes
// through the node; the excluded mode swaps them.
TEST_F(HomeEndToEnd, AModeChangeWhileConnectedRestartsTheTunnelWithTheNewRules) {
  const QString why = e2e::RunLab::unavailableReason();
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString() << ": the core's routing is seen in the network lab";
  ASSERT_NO_FATAL_FAILURE(startArrangement(e2e::RunLab::Mode::Namespaces));
  ASSERT_NO_FATAL_FAILURE(startSignInAndPickARegion("routing_"));
  ASSERT_NO_FATAL_FAILURE(connect("routing_"));
  ASSERT_NO_FATAL_FAILURE(openRoute("routingMode"));
  ASSERT_TRUE(client.waitForVisible("routingModePage", 20000)) << names().toStdString();

  // Both split modes get a set for white.test (each mode keeps its own sets).
  ASSERT_NO_FATAL_FAILURE(chooseMode("split_tun_domain_excluded"));
  ASSERT_NO_FATAL_FAILURE(addRule("white.test"));
  ASSERT_NO_FATAL_FAILURE(chooseMode("split_tun_domain_included"));
  ASSERT_NO_FATAL_FAILURE(addRule("white.test"));
  // The edit while connected says that the rules apply at the restart; the next choice
  // restarts the tunnel with them.
  EXPECT_TRUE(client.waitForVisible("snackBarText", 3000)) << names().toStdString();
  ASSERT_NO_FATAL_FAILURE(chooseMode("global_tun"));
  ASSERT_NO_FATAL_FAILURE(chooseMode("split_tun_domain_included"));
  shot("routing_split_included");
  expectSeen({{"http://white.test/whoami", coretest::kNodeSeen},
              {"http://other.test/whoami", coretest::kClientSeen}});

  ASSERT_NO_FATAL_FAILURE(chooseMode("split_tun_domain_excluded"));
  expectSeen({{"http://white.test/whoami", coretest::kClientSeen},
              {"http://other.test/whoami", coretest::kNodeSeen}});
  ASSERT_NO_FATAL_FAILURE(chooseMode("global_tun"));
  expectSeen({{"http://white.test/whoami", coretest::kNodeSeen},
              {"http://other.test/whoami", coretest::kNodeSeen}});
}

// The helper is killed while the tunnel is up (the core with it, so nothing of it is undone).
// Its next start puts the DNS it recorded back and removes the routes the core added through
// the direct path; the application's reconnect turns the tunnel on again, and after the
// disconnect the client's routes and DNS are as before the first connect.
TEST_F(HomeEndToEnd, AHelperKilledWithTheTunnelUpLeavesNoStaleRouteOrDns) {
  const QString why = e2e::RunLab::unavailableReason();
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString()
                 << ": the end-to-end run in tunnel mode needs the network lab";
  ASSERT_NO_FATAL_FAILURE(startArrangement(e2e::RunLab::Mode::Namespaces));
  ASSERT_NO_FATAL_FAILURE(startSignInAndPickARegion("kill_"));
  // The stand-in tool rewrites the line of a service it sets: the lines are compared as a set.
  const auto dns = [&] {
    QStringList lines =
        testsupport::readText(lab->toolState() + "/dns.tsv").split('\n', Qt::SkipEmptyParts);
    lines.sort();
    return lines.join('\n');
  };
  const QString routesBefore = lab->clientNetworkState();
  const QString dnsBefore = dns();
  ASSERT_NO_FATAL_FAILURE(connect("kill_"));
  ASSERT_NE(dns(), dnsBefore) << "the tunnel's resolver is set";
  const pid_t first = run.helperPid();
  ASSERT_GT(first, 0);

  run.killHelper();
  // The application reconnects to a new helper and turns the tunnel on again.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return run.helperPid() > 0 && run.helperPid() != first; }, 30000));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return coretest::fetch(*lab, QStringLiteral("http://%1/whoami").arg(coretest::kWeb)).body ==
               coretest::kNodeSeen;
      },
      30000))
      << run.helperLog().right(3000).toStdString();
  EXPECT_TRUE(run.helperLog().contains("routes left by an earlier run"))
      << run.helperLog().right(3000).toStdString();

  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_TRUE(
      testsupport::waitFor([&] { return lab->clientNetworkState() == routesBefore; }, 10000))
      << lab->clientNetworkState().toStdString() << "\n-- before --\n"
      << routesBefore.toStdString();
  EXPECT_TRUE(testsupport::waitFor([&] { return dns() == dnsBefore; })) << dns().toStdString();
}

// Fetches a page through the core's local HTTP proxy; status 0 when nothing answers there.
coretest::Fetch fetchThroughTheLocalProxy(const QString& url) {
  QProcess fetch;
  fetch.start(PLENVIK_NETLAB, {"fetch", url, "--http-proxy", "127.0.0.1:9876", "--timeout", "10"});
  fetch.waitForFinished(20000);
  return coretest::parseFetch(fetch.readAllStandardOutput());
}

// Also a tester's port check on the about page: it sees the core's two local proxies while
// connected, and neither once disconnected (one test, since the proxies' ports are fixed).
TEST_F(HomeEndToEnd, AsTheUserConnectInProxyModeFetchThroughTheNodeAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(startArrangement(e2e::RunLab::Mode::User));
  ASSERT_TRUE(control(controlUrl + "/control/accounts/change",
                      QJsonObject{{"account", "demo"}, {"roles", "tester"}}));
  ASSERT_NO_FATAL_FAILURE(startSignInAndPickARegion("proxy_home_"));
  EXPECT_EQ(run.systemProxyState(), "none");
  ASSERT_NO_FATAL_FAILURE(connect("proxy_home_"));

  // The core's proxies are set as the system proxy, and a page comes through the node: the
  // node opened a stream session for it.
  EXPECT_EQ(run.systemProxyState(), "http 127.0.0.1:9876 socks 127.0.0.1:1234");
  const coretest::Fetch page = fetchThroughTheLocalProxy(run.webUrl());
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_EQ(page.body, "127.0.0.1");
  EXPECT_TRUE(run.nodeLog().contains("streams")) << run.nodeLog().right(2000).toStdString();
  EXPECT_TRUE(testsupport::waitFor([&] { return run.webLog().contains("/whoami"); }, 5000));
  EXPECT_EQ(checkPorts(), "1234: OPEN\n9876: OPEN");

  // After the disconnect the proxy is gone and the system proxy is as it was.
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_TRUE(testsupport::waitFor([&] { return run.systemProxyState() == "none"; }, 10000))
      << run.systemProxyState().toStdString();
  EXPECT_EQ(fetchThroughTheLocalProxy(run.webUrl()).status, 0);
  EXPECT_EQ(checkPorts(), "1234: closed\n9876: closed");
}

}  // namespace

// The real core, node server and test servers in network namespaces: proxy mode and tunnel
// mode carry traffic through the node or directly as the rules say, set the system proxy and
// DNS through their configured tools and leave everything as it was.

#include "netlab.h"

#include "test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace coretest;

namespace {

QString readFile(const QString& path) { return testsupport::readText(path); }

// The fake tool's lines, in a fixed order (it rewrites the line of a service it sets).
QStringList sortedLines(const QString& path) {
  QStringList lines = readFile(path).split('\n', Qt::SkipEmptyParts);
  lines.sort();
  return lines;
}

struct Case {
  const char* url;
  QStringList how;
  const char* seenFrom;
};

void expectSeenFrom(const NetLab& lab, const QString& url, const QStringList& how,
                    const char* seenFrom) {
  const Fetch f = fetch(lab, url, how);
  EXPECT_EQ(f.status, 200) << url.toStdString() << " " << how.join(' ').toStdString() << ": "
                           << f.error.toStdString();
  EXPECT_EQ(f.body, QString::fromLatin1(seenFrom))
      << url.toStdString() << " " << how.join(' ').toStdString();
}

const QStringList socks{"--socks", "127.0.0.1:1234"};
const QStringList httpProxy{"--http-proxy", "127.0.0.1:9876"};
const QStringList connectProxy{"--connect-proxy", "127.0.0.1:9876"};
const QStringList tunnelResolver{"--resolver", "100.64.164.3"};

}  // namespace

TEST(CoreProxyMode, CarriesEveryProxyKindThroughTheNodeAndSetsTheSystemProxyBack) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  QFile(lab.proxyState()).open(QIODevice::WriteOnly);  // the desktop's own setting: none (empty)
  {
    QFile f(lab.proxyState());
    f.open(QIODevice::WriteOnly);
    f.write("manual 192.0.2.77:3128");
  }
  CoreDriver core(lab);
  core.connectTo();
  core.option("ForceRouting", "on");
  core.send("proxyon");
  EXPECT_EQ(core.settledState("proxy connected"), "proxy connected");
  EXPECT_EQ(readFile(lab.proxyState()), "http 127.0.0.1:9876 socks 127.0.0.1:1234");

  for (const auto& how : {socks, httpProxy, connectProxy}) {
    expectSeenFrom(lab, "http://white.test/whoami", how, kNodeSeen);
    expectSeenFrom(lab, "http://203.0.113.12/whoami", how, kNodeSeen);
    const Fetch big = fetch(lab, "http://other.test/bytes/3000000", how);
    EXPECT_EQ(big.bytes, 3000000) << how.join(' ').toStdString() << ": " << big.error.toStdString();
  }
  // The web server saw the names the client asked for, so the node resolved them.
  EXPECT_TRUE(waitForLogLine(lab, "web.log", {kNodeSeen, "white.test", "/whoami"}));

  core.send("proxyoff");
  EXPECT_EQ(core.property("state"), "off");
  EXPECT_EQ(readFile(lab.proxyState()), "manual 192.0.2.77:3128");
  const Fetch after = fetch(lab, "http://white.test/whoami", socks);
  EXPECT_NE(after.status, 200) << "the proxy still listens after ProxyOff";
}

TEST(CoreProxyMode, APortAnotherCoreHoldsKeepsProxyModeOffAndHandedOnConnectionsArriveWhole) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  // Another core of the same user holds the ports: they are an error for a second core, not
  // ports shared with it.
  CoreDriver other(lab);
  other.connectTo();
  other.send("proxyon");
  ASSERT_EQ(other.settledState("proxy connected"), "proxy connected");
  CoreDriver core(lab);
  core.connectTo();
  core.send("proxyon");
  EXPECT_EQ(core.property("state"), "off");
  EXPECT_TRUE(core.errors().contains("cannot listen on 127.0.0.1:9876"))
      << core.errors().toStdString();

  other.send("proxyoff");
  core.send("proxyon");
  ASSERT_EQ(core.settledState("proxy connected"), "proxy connected");
  // One listener per port; the connections it hands on to the other loops arrive whole, in
  // order (each its own pattern), whichever loop serves them.
  const QStringList listeners =
      lab.run(lab.client, QStringLiteral("ss"), {"-tlnH", "sport", "= :1234"})
          .split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(listeners.size(), 1) << listeners.join('\n').toStdString();
  const QString url = QStringLiteral("http://203.0.113.10/pattern/200000");
  const Fetch direct = fetch(lab, url, {"--parallel", "32", "--sha256"});
  ASSERT_EQ(direct.each.size(), 32u) << direct.error.toStdString();
  for (const auto& how : {socks, connectProxy}) {
    const Fetch through = fetch(lab, url, how + QStringList{"--parallel", "32", "--sha256"}, 30);
    ASSERT_EQ(through.each.size(), 32u) << through.error.toStdString();
    for (std::size_t i = 0; i < 32; ++i)
      EXPECT_EQ(through.each[i].sha256, direct.each[i].sha256) << "stream " << i;
  }
  core.send("proxyoff");
}

TEST(CoreProxyMode, RoutesEachConnectionByTheDomainAndAddressRules) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  CoreDriver core(lab);
  core.connectTo();
  struct Rules {
    const char* force;
    const char* white;
    const char* black;
    QStringList cidrWhite;
    QStringList cidrBlack;
    std::vector<std::pair<const char*, const char*>> expected;  // url, seen from
  };
  const std::vector<Rules> table = {
      // Split by domain ("auto"): only the whitelist goes through the node.
      {"auto",
       "(?:^|\\.)white\\.test$",
       "(?:-^-^-)",
       {},
       {},
       {{"http://white.test/whoami", kNodeSeen},
        {"http://black.test/whoami", kClientSeen},
        {"http://other.test/whoami", kClientSeen}}},
      // The address whitelist decides names that no domain rule matched, by their address.
      {"auto",
       "(?:-^-^-)",
       "(?:-^-^-)",
       {"203.0.113.12/32", "not-a-block", "198.51.100.0/33"},
       {},
       {{"http://other.test/whoami", kNodeSeen},
        {"http://white.test/whoami", kClientSeen},
        {"http://203.0.113.12/whoami", kNodeSeen}}},
      // Forced: everything through the node except the blacklists.
      {"on",
       "(?:-^-^-)",
       "^black\\.",
       {},
       {"203.0.113.12"},
       {{"http://white.test/whoami", kNodeSeen},
        {"http://black.test/whoami", kClientSeen},
        {"http://203.0.113.12/whoami", kClientSeen},
        {"http://203.0.113.10/whoami", kNodeSeen}}},
      // A whitelist rule that does not compile is ignored (and logged); forced routing decides.
      {"on", "(unclosed", "(?:-^-^-)", {}, {}, {{"http://black.test/whoami", kNodeSeen}}},
  };
  for (const auto& rules : table) {
    core.option("ForceRouting", rules.force);
    core.option("DomainWhitelist", rules.white);
    core.option("DomainBlacklist", rules.black);
    for (const auto& c : rules.cidrWhite) core.option("CIDRWhitelist", c);
    for (const auto& c : rules.cidrBlack) core.option("CIDRBlacklist", c);
    core.send("proxyon");
    for (const auto& [url, seen] : rules.expected)
      for (const auto& how : {socks, connectProxy}) expectSeenFrom(lab, url, how, seen);
    core.send("proxyoff");
  }
  EXPECT_TRUE(core.errors().contains("rule ignored: the pattern does not compile"))
      << core.errors().toStdString();
  EXPECT_TRUE(core.errors().contains("CIDRWhitelist item ignored: \"not-a-block\""));
}

TEST(CoreTunnelMode, CarriesPacketsAndDnsByTheRulesAndLeavesTheClientAsItWas) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  const QString before = lab.clientNetworkState();
  const QStringList dnsBefore = sortedLines(lab.toolState() + "/dns.tsv");
  CoreDriver core(lab);
  core.connectTo();
  core.option("ForceRouting", "on");
  core.option("DomainWhitelist", "(?:-^-^-)");
  core.option("DomainBlacklist", "^black\\.test$");
  core.option("IPv6", "off");
  core.send("on");
  EXPECT_EQ(core.property("state"), "tunnel connected");

  // Every enabled service now asks the core's resolver; the disabled one is left alone.
  const QString dns = readFile(lab.toolState() + "/dns.tsv");
  EXPECT_TRUE(dns.contains("Wired Ethernet\t100.64.164.3")) << dns.toStdString();
  EXPECT_TRUE(dns.contains("Disabled Wi-Fi\t192.0.2.99")) << dns.toStdString();

  // Names and traffic through the node; the blacklisted name resolved and fetched directly.
  expectSeenFrom(lab, "http://white.test/whoami", tunnelResolver, kNodeSeen);
  expectSeenFrom(lab, "http://203.0.113.12/whoami", {}, kNodeSeen);
  expectSeenFrom(lab, "http://black.test/whoami", tunnelResolver, kClientSeen);
  EXPECT_TRUE(waitForLogLine(lab, "dns.log", {kNodeSeen, "white.test A"}));
  EXPECT_TRUE(waitForLogLine(lab, "dns.log", {kClientSeen, "black.test A"}));
  const Fetch big = fetch(lab, "http://other.test/bytes/20000000", tunnelResolver);
  EXPECT_EQ(big.bytes, 20000000) << big.error.toStdString();

  // IPv6 off: AAAA questions are answered empty without asking anyone.
  const QString aaaa =
      lab.run(lab.client, PLENVIK_NETLAB,
              {"resolve", "white.test", "--resolver", "100.64.164.3", "--type", "AAAA"});
  EXPECT_EQ(aaaa.trimmed(), "");
  for (const QString& line : lab.logLines("dns.log"))
    EXPECT_FALSE(line.endsWith(" AAAA")) << line.toStdString();

  core.send("off");
  EXPECT_EQ(core.property("state"), "off");
  EXPECT_EQ(lab.clientNetworkState(), before);
  EXPECT_EQ(sortedLines(lab.toolState() + "/dns.tsv"), dnsBefore);
  expectSeenFrom(lab, "http://203.0.113.12/whoami", {}, kClientSeen);
}

TEST(CoreTunnelMode, AutoRoutingSendsOnlyTheWhitelistThroughTheTunnel) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  const QString before = lab.clientNetworkState();
  CoreDriver core(lab);
  core.connectTo();
  core.option("ForceRouting", "auto");
  core.option("DomainWhitelist", "(?:^|\\.)white\\.test$");
  core.option("DomainBlacklist", "(?:-^-^-)");
  core.option("CIDRWhitelist", "203.0.113.12/32");
  // Tunnelled names as plain DNS through the tunnel, to the same server the direct names use.
  core.option("DNSProtocol", "udp");
  core.send("on");
  expectSeenFrom(lab, "http://white.test/whoami", tunnelResolver,
                 kNodeSeen);  // a host route from the resolver
  expectSeenFrom(lab, "http://other.test/whoami", tunnelResolver,
                 kNodeSeen);  // the address whitelist
  expectSeenFrom(lab, "http://black.test/whoami", tunnelResolver, kClientSeen);  // no rule: direct
  EXPECT_TRUE(waitForLogLine(lab, "dns.log", {kClientSeen, "black.test A"}));
  EXPECT_TRUE(waitForLogLine(lab, "dns.log", {kNodeSeen, "white.test A"}));

  // The close ends tunnel mode too, and the core's thread with it.
  core.send("close");
  EXPECT_EQ(lab.clientNetworkState(), before);
  EXPECT_TRUE(readFile(lab.toolState() + "/dns.tsv").contains("Wired Ethernet\t203.0.113.53"));
}

TEST(CoreNode, RefusesAWrongTokenWhileTheCoreKeepsRunning) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  CoreDriver core(lab);
  core.connectTo("not-the-token");
  core.option("ForceRouting", "on");
  core.send("proxyon");
  EXPECT_EQ(core.settledState("proxy refused: invalid token"), "proxy refused: invalid token");
  EXPECT_TRUE(waitForLogLine(lab, "hive.log", {"session refused from 192.0.2.2: invalid token"}));
  const Fetch refused = fetch(lab, "http://white.test/whoami", socks);
  EXPECT_NE(refused.status, 200);
  const Fetch refusedHttp = fetch(lab, "http://white.test/whoami", httpProxy);
  EXPECT_EQ(refusedHttp.status, 502);

  // Still answering, and a start with the right token works.
  EXPECT_EQ(core.send("version"), "1.0.0");
  core.send("proxyoff");
  core.option("Token", kToken);
  core.send("proxyon");
  EXPECT_EQ(core.settledState("proxy connected"), "proxy connected");
  expectSeenFrom(lab, "http://white.test/whoami", socks, kNodeSeen);
  core.send("proxyoff");

  // Neither side ever writes a token to its log.
  const QString hiveLog = readFile(lab.path("hive.log"));
  EXPECT_FALSE(hiveLog.contains("not-the-token"));
  EXPECT_FALSE(hiveLog.contains(kToken));
  EXPECT_FALSE(core.errors().contains("not-the-token"));
  EXPECT_FALSE(core.errors().contains(kToken));
}

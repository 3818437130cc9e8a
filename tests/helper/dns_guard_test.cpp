// The DNS guard over the fake network tool: parsing, snapshot, restore, reset, and the tool's
// output and time-out handling.

#include "dns_guard.h"
#include "helper_fixture.h"
#include "test_env.h"

#include "platform/dispatch/dispatch.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace helpertest;
using helper::DnsGuard;
using ::testing::ElementsAre;

namespace {

// Each test gets a fresh Sandbox and a guard aimed at its fake tool and snapshot path. The helpers
// below rewrite the tool's state file or read its log, so a test sets the scene, calls the guard,
// then checks which commands reached the tool.
class DnsGuardTest : public ::testing::Test {
 protected:
  DnsGuardTest()
      : dns(sandbox.config().networkTool, sandbox.config().dnsSnapshotPath, "100.64.164.3") {}

  // Replaces the whole state, so flags such as "fail" from an earlier state go too.
  void services(const Json& list) { sandbox.setNetworkState(Json{{"services", list}}); }
  Json servers(int i) { return sandbox.networkState()["services"][i]["servers"]; }
  // Reads, changes and writes back, which keeps the other services and the keys outside
  // "services".
  void setServers(int i, const Json& list) {
    Json state = sandbox.networkState();
    state["services"][i]["servers"] = list;
    sandbox.setNetworkState(state);
  }
  bool snapshotExists() const {
    return QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath));
  }
  // The tool logs its listing calls as well, so the first argument is checked; the order of the
  // calls is kept.
  std::vector<Json> setCalls() {
    std::vector<Json> out;
    for (const Json& c : sandbox.networkToolLog())
      if (c[0] == "-setdnsservers") out.push_back(c);
    return out;
  }

  // Must stay declared before dns: members are initialised in declaration order, and dns is built
  // from sandbox.config().
  Sandbox sandbox;
  DnsGuard dns;
};

TEST(DnsGuardParsing, AddressLinesTakeOnlyHexDigitsDotsAndColons) {
  const struct {
    const char* line;
    bool address;
  } cases[] = {{"192.168.1.1", true},
               {"fe80::1", true},
               {"2001:DB8::53", true},
               {"abc", false},
               {"10.0.0.1%en0", false},
               {"", false},
               {"There aren't any DNS Servers set on Wi-Fi.", false},
               {"1.2.3.4 ", false}};
  for (const auto& c : cases) EXPECT_EQ(helper::isAddressLine(c.line), c.address) << c.line;
}

TEST_F(DnsGuardTest, ListsEnabledServicesAndReadsTheirServers) {
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.1", "fe80::1"}}},
            {{"name", "Thunderbolt Bridge"}, {"enabled", false}, {"servers", Json::array()}},
            {{"name", "USB 10/100 LAN"}, {"enabled", true}, {"servers", Json::array()}}});
  EXPECT_THAT(dns.listNetworkServices().value(), ElementsAre("Wi-Fi", "USB 10/100 LAN"));
  EXPECT_THAT(dns.getDnsServers("Wi-Fi").value(), ElementsAre("192.0.2.1", "fe80::1"));
  // No servers is a value holding an empty list, distinct from a read that failed and has no
  // value.
  EXPECT_TRUE(dns.getDnsServers("USB 10/100 LAN").value().empty());
  EXPECT_TRUE(dns.setDnsServers({}, "USB 10/100 LAN"));
  EXPECT_EQ(setCalls().back(), Json::array({"-setdnsservers", "USB 10/100 LAN", "Empty"}))
      << "a name with spaces is one argument; an empty list is \"Empty\"";
}

TEST_F(DnsGuardTest, SnapshotIsTakenOnceAndRestoreMendsEveryService) {
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"10.0.0.1", "10.0.0.2"}}},
            {{"name", "Ethernet"}, {"enabled", true}, {"servers", Json::array()}},
            {{"name", "Disabled"}, {"enabled", false}, {"servers", {"100.64.164.3"}}}});
  dns.snapshotDns();
  // The raw text is kept so that the second snapshot can be compared byte for byte.
  const std::string first = readFile(sandbox.config().dnsSnapshotPath);
  EXPECT_EQ(Json::parse(first),
            Json::parse(R"({"services":[{"name":"Wi-Fi","servers":["10.0.0.1","10.0.0.2"]},
                                                             {"name":"Ethernet","servers":[]}]})"));
  // No temporary file may be left beside the finished snapshot.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath + ".tmp")));
  setServers(0, {"100.64.164.3"});
  dns.snapshotDns();
  EXPECT_EQ(readFile(sandbox.config().dnsSnapshotPath), first) << "a pending snapshot is kept";

  // Order matters; an added service on the tunnel resolver is cleared, one on other servers
  // is left alone; disabled services are never touched.
  setServers(0, {"10.0.0.2", "10.0.0.1"});
  // Ethernet was saved with no servers, so putting it back means sending "Empty", not skipping it.
  setServers(1, {"192.0.2.9"});
  Json state = sandbox.networkState();
  state["services"].push_back(
      {{"name", "Added Tunnel"}, {"enabled", true}, {"servers", {"100.64.164.3"}}});
  state["services"].push_back(
      {{"name", "Added Other"}, {"enabled", true}, {"servers", {"198.51.100.1"}}});
  sandbox.setNetworkState(state);
  // Drops the calls made so far, so that the check below sees the restore alone.
  sandbox.clearNetworkToolLog();
  dns.restoreDns();
  // ElementsAre fixes both count and order: the saved services in snapshot order, then the unsaved
  // one on the tunnel resolver.
  EXPECT_THAT(setCalls(),
              ElementsAre(Json::array({"-setdnsservers", "Wi-Fi", "10.0.0.1", "10.0.0.2"}),
                          Json::array({"-setdnsservers", "Ethernet", "Empty"}),
                          Json::array({"-setdnsservers", "Added Tunnel", "Empty"})));
  EXPECT_FALSE(snapshotExists());
  // Index 2 is "Disabled": it was not saved and keeps even the tunnel address.
  EXPECT_EQ(servers(2), Json::array({"100.64.164.3"}));
  sandbox.clearNetworkToolLog();
  dns.restoreDns();
  EXPECT_TRUE(setCalls().empty()) << "equal lists produce no command";
}

TEST_F(DnsGuardTest, RestoreWithoutOrWithABrokenSnapshotOnlyClearsTunnelDns) {
  // The empty string stands for no file at all. The others are text that is not JSON, a "services"
  // that is not an array, and an entry without "servers".
  for (const char* content :
       {"", "not json", R"({"services":"x"})", R"({"services":[{"name":"Wi-Fi"}]})"}) {
    // Set again on each pass, because the restore of the previous pass cleared Wi-Fi.
    services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"100.64.164.3"}}},
              {{"name", "Ethernet"}, {"enabled", true}, {"servers", {"192.0.2.1"}}}});
    if (*content) {
      // Sandbox does not create this folder. section('/', 0, -2) drops the last part of the path,
      // so ".../plenvik/dns_state.json" gives ".../plenvik".
      QDir().mkpath(QString::fromStdString(sandbox.config().dnsSnapshotPath).section('/', 0, -2));
      writeFile(sandbox.config().dnsSnapshotPath, content);
    }
    sandbox.clearNetworkToolLog();
    dns.restoreDns();
    EXPECT_THAT(setCalls(), ElementsAre(Json::array({"-setdnsservers", "Wi-Fi", "Empty"})))
        << content;
    EXPECT_FALSE(snapshotExists()) << content;
  }
}

TEST_F(DnsGuardTest, SnapshotIsKeptUntilEveryServiceWasRestored) {
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.1"}}}});
  dns.snapshotDns();
  setServers(0, {"100.64.164.3"});
  Json state = sandbox.networkState();
  state["fail"] = true;
  sandbox.setNetworkState(state);
  dns.restoreDns();
  EXPECT_TRUE(snapshotExists()) << "the tool failed: the next restore tries again";
  // This copy still has Wi-Fi on the tunnel resolver, so the retry has something to mend.
  state["fail"] = false;
  sandbox.setNetworkState(state);
  dns.restoreDns();
  EXPECT_FALSE(snapshotExists());
  EXPECT_EQ(servers(0), Json::array({"192.0.2.1"}));
}

TEST_F(DnsGuardTest, ResetClearsEveryServiceAndTheSnapshot) {
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.1"}}},
            {{"name", "Off"}, {"enabled", false}, {"servers", {"192.0.2.2"}}},
            {{"name", "Ethernet"}, {"enabled", true}, {"servers", Json::array()}}});
  dns.snapshotDns();
  sandbox.clearNetworkToolLog();
  Json state = sandbox.networkState();
  state["fail"] = true;
  sandbox.setNetworkState(state);
  EXPECT_FALSE(dns.resetDns()) << "the tool failed";
  // A failed reset must keep the snapshot, or the saved servers would be lost while the tunnel's
  // were still set.
  EXPECT_TRUE(snapshotExists());
  state["fail"] = false;
  sandbox.setNetworkState(state);
  sandbox.clearNetworkToolLog();
  EXPECT_TRUE(dns.resetDns());
  // Ethernet is already empty and still gets its command, whereas a restore skips equal lists.
  // "Off" is disabled and gets none.
  EXPECT_THAT(setCalls(), ElementsAre(Json::array({"-setdnsservers", "Wi-Fi", "Empty"}),
                                      Json::array({"-setdnsservers", "Ethernet", "Empty"})));
  EXPECT_FALSE(snapshotExists());
}

TEST_F(DnsGuardTest, LargeOutputIsReadWhileTheToolRuns) {
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.1"}}}});
  Json state = sandbox.networkState();
  // 2 << 20 is 2,097,152. A guard that waited for the exit before reading would deadlock, with the
  // tool blocked on a full pipe.
  state["noise"] = 2 << 20;  // far more than a pipe holds
  sandbox.setNetworkState(state);
  EXPECT_THAT(dns.getDnsServers("Wi-Fi").value(), ElementsAre("192.0.2.1"));
}

TEST_F(DnsGuardTest, AHungToolIsEndedAfterFiveSecondsWithWhatItPrinted) {
  // Must exist before the command starts, so that the time-out is armed on this clock and passes
  // only through advance().
  platform::dispatch::VirtualClock clock;
  sandbox.setNetworkState(Json{{"hang", true}});
  std::atomic<bool> done{false};
  DnsGuard::Output out;
  // runCommand blocks until the tool ends or times out, so it needs its own thread while this one
  // moves the clock.
  std::thread run([&] {
    out = dns.runCommand({"-listallnetworkservices"}, DnsGuard::kTimeout);
    done = true;
  });
  // Both conditions matter: time advanced before the timer is armed would not count towards it,
  // and the log entry shows that the tool is really running.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return clock.pendingTimers() == 1 && !sandbox.networkToolLog().empty(); }));
  // 4999 ms must not end the tool; the 1 ms after it reaches 5000 and must.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(done.load());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::waitFor([&] { return done.load(); }));
  // out is a plain object written by the other thread, so it is read only after the join.
  run.join();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "partial output\n");
}

// A snapshot that says "no servers" where the servers could not be read would lose them at
// the restore: a tool that cannot start, or cannot read one service, gives no snapshot.
TEST_F(DnsGuardTest, AToolThatCannotListOrReadTakesNoSnapshot) {
  // Nothing exists at this path, so the tool cannot even start.
  DnsGuard missing(sandbox.path("tools/none"), sandbox.config().dnsSnapshotPath, "100.64.164.3");
  EXPECT_FALSE(missing.listNetworkServices().has_value());
  EXPECT_FALSE(missing.snapshotDns());
  EXPECT_FALSE(snapshotExists());
  // "failing" names the options that fail. Listing still works here, so the snapshot gets as far
  // as reading Wi-Fi before it is given up.
  Json state =
      Json{{"services", {{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.53"}}}}},
           {"failing", {"-getdnsservers"}}};
  sandbox.setNetworkState(state);
  EXPECT_FALSE(dns.snapshotDns());
  EXPECT_FALSE(snapshotExists());
  // The same guard succeeds once reads work, so a failed attempt does not block a later one.
  state.erase("failing");
  sandbox.setNetworkState(state);
  EXPECT_TRUE(dns.snapshotDns());
  EXPECT_TRUE(snapshotExists());
}

}  // namespace

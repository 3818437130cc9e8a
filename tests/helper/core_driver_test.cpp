// The tunnel core driver: loading, the change-only option pushes in their order, start and
// stop with the DNS snapshot around tunnel mode, the start gate in virtual time.

#include "bundle_info.h"
#include "caller_validation.h"
#include "helper_fixture.h"
#include "helper_log.h"
#include "platform/config/settings.h"
#include "test_env.h"

#include <QFile>

#include "platform/dispatch/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace helpertest;
using helper::ZELTHelper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Options = std::vector<std::vector<std::string>>;

namespace {

// Each test gets its own helper, wired to a sandbox that records core and network tool calls, a
// log recorder and a clock that moves only when told. The small wrappers below turn the helper's
// completion callbacks into plain calls, relying on each reply arriving before the helper's method
// returns.
class CoreDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::setLogSink(log.sink());
    // One service has a resolver and the other has an empty list, so a DNS restore has to handle
    // both forms.
    sandbox.setNetworkState(
        Json{{"services",
              {{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.53"}}},
               {{"name", "USB LAN"}, {"enabled", true}, {"servers", Json::array()}}}}});
    // The exit callback only counts, so a test can ask the helper to exit without ending the test
    // process.
    helper = ZELTHelper::create(sandbox.config(), nullptr, [this] { ++exits; });
    helper->dnsQueue().sync([] {});  // the start-up recovery has run
    // Clearing comes after the queue has drained. Otherwise entries from start-up could appear in
    // tests that expect an empty log.
    sandbox.clearNetworkToolLog();
  }
  // The sink writes to the fixture's recorder, so it is detached before the fixture's members are
  // destroyed.
  void TearDown() override { helper::setLogSink(nullptr); }

  // The local is captured by reference, so this works only because the reply comes before the call
  // returns.
  bool status() {
    bool on = false;
    helper->getStatusWithCompletion([&](bool b) { on = b; });
    return on;
  }
  void init() {
    helper->tunnelInit(sandbox.corePath(), "Plenvik", "desk", "brand", "model", "12.1", [] {});
  }
  // The first start after the initialisation waits for the gate; tests that are not about the
  // gate open it in virtual time first.
  void openGate() { clock.advance(std::chrono::seconds(6)); }
  // Expects exactly one reply by the time the call returns, even when the start is ignored because
  // one is already running. While the gate is closed this would block for good, since virtual time
  // stands still unless another thread advances it. Call openGate() after init() and before this.
  void on(const std::string& tls, const std::string& dnsMode, const std::string& dnsServer,
          bool proxy) {
    int replies = 0;
    helper->iosOn(sandbox.corePath(), tls, dnsMode, dnsServer, proxy, [&] { ++replies; });
    EXPECT_EQ(replies, 1);
  }
  // A stop also replies exactly once, including when nothing is running.
  void off() {
    int replies = 0;
    helper->iosOff(sandbox.corePath(), [&] { ++replies; });
    EXPECT_EQ(replies, 1);
  }

  // Members are destroyed in reverse order. The helper goes first, while the exit counter,
  // recorder, sandbox and clock still exist, so keep the clock at the top and the helper at the
  // bottom.
  platform::dispatch::VirtualClock clock;
  Sandbox sandbox;
  Recorder log;
  std::atomic<int> exits{0};
  std::shared_ptr<ZELTHelper> helper;
};

TEST_F(CoreDriverTest, StatusIsFalseBeforeOnTrueAfterAndFalseAfterOff) {
  init();
  openGate();
  EXPECT_FALSE(status());
  on("31", "1", "198.51.100.53", false);
  EXPECT_TRUE(status());
  off();
  EXPECT_FALSE(status());
  // A tunnel mode start passes four options: TLSMode, DNSMode, DNSServer and RouteJournal. All of
  // them come before TunnelOn.
  EXPECT_THAT(sandbox.coreCallNames(),
              ElementsAre("TunnelInit", "TunnelAndProxyNewLoopWithoutStatus", "TunnelOption",
                          "TunnelOption", "TunnelOption", "TunnelOption", "TunnelOn",
                          "TunnelProperty", "TunnelOff"));
  // Contains is used because only the presence of this option is checked, not its place among the
  // four.
  EXPECT_THAT(sandbox.coreOptions(),
              ::testing::Contains(std::vector<std::string>{
                  "RouteJournal", sandbox.config().dnsSnapshotPath + ".routes"}))
      << "the core records its direct routes beside the DNS snapshot";
  EXPECT_EQ(sandbox.coreCalls()[0],
            Json::array({"TunnelInit", "Plenvik", "desk", "brand", "model", "12.1"}));
}

TEST_F(CoreDriverTest, SettersPassChangedValuesInTheirOrderOnly) {
  init();
  helper->setHive(sandbox.corePath(), "203.0.113.7", "443", "hive-1", "tls", "6400", "0", "off",
                  [] {});
  helper->setToken(sandbox.corePath(), "plenvik", "uid-77", "tok-secret", "dev-1", "1.0.0", [] {});
  helper->setForce(sandbox.corePath(), "auto", [] {});
  // The order passed to the core differs from the argument order. setHive takes address, port,
  // name but passes address, name, port, and setToken takes the UID before the token but passes
  // the token first.
  EXPECT_EQ(sandbox.coreOptions(), (Options{{"HiveIP", "203.0.113.7"},
                                            {"Hive", "hive-1"},
                                            {"HivePort", "443"},
                                            {"DNSProtocol", "tls"},
                                            {"LinkupLimit", "6400"},
                                            {"LinkdownLimit", "0"},
                                            {"IPv6", "off"},
                                            {"App", "plenvik"},
                                            {"Token", "tok-secret"},
                                            {"UID", "uid-77"},
                                            {"Device", "dev-1"},
                                            {"Version", "1.0.0"},
                                            {"ForceRouting", "auto"}}));
  sandbox.clearCoreCalls();
  // The same values again pass nothing; one changed value passes only that one.
  helper->setHive(sandbox.corePath(), "203.0.113.7", "8443", "hive-1", "tls", "6400", "0", "off",
                  [] {});
  helper->setToken(sandbox.corePath(), "plenvik", "uid-77", "tok-secret", "dev-1", "1.0.0", [] {});
  helper->setForce(sandbox.corePath(), "on", [] {});
  // Only the port, 443 to 8443, and the routing mode, auto to on, differ from the first round. The
  // other eleven of the thirteen values are held back.
  EXPECT_EQ(sandbox.coreOptions(), (Options{{"HivePort", "8443"}, {"ForceRouting", "on"}}));
}

TEST_F(CoreDriverTest, StartOptionsAndAddressListsFollowTheirRules) {
  init();
  openGate();
  // The whitelist splits at commas into four pieces. Two are empty and are dropped; the others
  // lose their surrounding spaces, tab and the UTF-8 non-breaking space (C2 A0), which leaves two
  // ranges.
  shared::StringMap lists{{"domainWhitelist", "a.example,b.example"},
                          {"cidrWhitelist", " 192.0.2.0/24 ,, \t198.51.100.0/24\xC2\xA0,"},
                          {"cidrBlacklist", "203.0.113.0/24"}};
  helper->setSplitRules(sandbox.corePath(), lists, [] {});
  // Domain lists go to the core at once as one unsplit text, and the absent "domainBlacklist" goes
  // as an empty text. Address lists are only stored here and are passed at the next start.
  EXPECT_EQ(sandbox.coreOptions(),
            (Options{{"DomainWhitelist", "a.example,b.example"}, {"DomainBlacklist", ""}}));
  helper->setSplitRules(sandbox.corePath(), lists, [] {});
  // The record was not cleared between the two calls, so a size of still 2 means the second call
  // added nothing.
  EXPECT_EQ(sandbox.coreOptions().size(), 2u) << "an identical rule-list call passes nothing";
  sandbox.clearCoreCalls();

  on("31", "1", "198.51.100.53", true);
  // Each address range becomes an option of its own, after the three start options. RouteJournal
  // is missing because this is a proxy mode start.
  EXPECT_EQ(sandbox.coreOptions(), (Options{{"TLSMode", "31"},
                                            {"DNSMode", "1"},
                                            {"DNSServer", "198.51.100.53"},
                                            {"CIDRWhitelist", "192.0.2.0/24"},
                                            {"CIDRWhitelist", "198.51.100.0/24"},
                                            {"CIDRBlacklist", "203.0.113.0/24"}}));
  off();
  sandbox.clearCoreCalls();

  // Without "cidrBlacklist" the stored list is removed; the same start options pass nothing,
  // the address list passes again.
  lists.erase("cidrBlacklist");
  helper->setSplitRules(sandbox.corePath(), lists, [] {});
  on("31", "1", "198.51.100.53", true);
  EXPECT_EQ(sandbox.coreOptions(),
            (Options{{"CIDRWhitelist", "192.0.2.0/24"}, {"CIDRWhitelist", "198.51.100.0/24"}}));
  off();
  sandbox.clearCoreCalls();

  // A cleared DNS server reaches the core as "" once; an empty one that never changed does not.
  on("31", "1", "", true);
  off();
  on("31", "1", "", true);
  EXPECT_EQ(sandbox.coreOptions(), (Options{{"DNSServer", ""},
                                            {"CIDRWhitelist", "192.0.2.0/24"},
                                            {"CIDRWhitelist", "198.51.100.0/24"},
                                            {"CIDRWhitelist", "192.0.2.0/24"},
                                            {"CIDRWhitelist", "198.51.100.0/24"}}));
}

TEST_F(CoreDriverTest, StartWhileRunningDoesNothingAndStopWhileIdleDoesNothing) {
  init();
  openGate();
  off();
  EXPECT_TRUE(sandbox.networkToolLog().empty()) << "no DNS restore when nothing ran";
  on("31", "1", "", false);
  sandbox.clearCoreCalls();
  sandbox.clearNetworkToolLog();
  // Every argument differs from the running start, so an empty call record shows that the running
  // check comes before the options are compared and passed.
  on("7", "2", "192.0.2.1", true);
  EXPECT_TRUE(sandbox.coreCalls().empty());
  EXPECT_TRUE(sandbox.networkToolLog().empty()) << "no second snapshot";
  off();
  // The ignored start asked for proxy mode. The stop must still follow the mode that is really
  // running, so the refused call may not overwrite it.
  EXPECT_THAT(sandbox.coreCallNames(), ElementsAre("TunnelOff"))
      << "tunnel mode is stopped with TunnelOff";
}

TEST_F(CoreDriverTest, TunnelModeSnapshotsAndRestoresDnsProxyModeLeavesItAlone) {
  init();
  openGate();
  on("31", "1", "", true);
  EXPECT_TRUE(status());
  off();
  EXPECT_TRUE(sandbox.networkToolLog().empty()) << "proxy mode does not touch DNS";
  EXPECT_THAT(sandbox.coreCallNames(), Not(::testing::Contains("TunnelOn")));

  on("31", "1", "", false);
  // The snapshot is read while the tunnel is up, because a successful stop deletes it. It keeps
  // the name and servers of each service but not the enabled flag.
  const Json snapshot = Json::parse(readFile(sandbox.config().dnsSnapshotPath));
  EXPECT_EQ(snapshot, Json::parse(R"({"services":[{"name":"Wi-Fi","servers":["192.0.2.53"]},
                                                 {"name":"USB LAN","servers":[]}]})"));
  // The tunnel points every service at its resolver.
  Json state = sandbox.networkState();
  // The test makes this change itself so that the restore has something to undo. Without it the
  // server checks below would pass even if the stop restored nothing.
  for (auto& s : state["services"]) s["servers"] = Json::array({"100.64.164.3"});
  sandbox.setNetworkState(state);
  off();
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], Json::array({"192.0.2.53"}));
  // A service that had no servers must return to an empty list, not keep the tunnel's resolver.
  EXPECT_EQ(sandbox.networkState()["services"][1]["servers"], Json::array());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)));
  const auto calls = sandbox.coreCallNames();
  EXPECT_EQ(calls.back(), "TunnelOff");
}

TEST_F(CoreDriverTest, AccessLoadsWithoutInitialisingAndReportsWhatIsMissing) {
  bool ok = true;
  std::string code, detail;
  auto access = [&](const std::string& path) {
    helper->access(path, [&](bool o, std::string c, std::string d) {
      ok = o;
      code = c;
      detail = d;
    });
  };
  // Only the installed core is ever opened: another library, even a valid one, is refused as a
  // file that cannot be opened.
  const std::string other = sandbox.path("app/lib/other.so");
  // The copy is a working core, so its refusal can only come from its path, not from its content.
  QFile::copy(QString::fromStdString(sandbox.corePath()), QString::fromStdString(other));
  access(other);
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, "file_not_found");
  // The detail is the fixed core name, not the path that was asked for.
  EXPECT_EQ(detail, "core.dylib");
  access(sandbox.path("app/lib/missing.so"));
  EXPECT_EQ(code, "file_not_found");

  access(sandbox.corePath());
  EXPECT_TRUE(ok);
  EXPECT_EQ(code, "");
  EXPECT_EQ(detail, "");
  helper->setForce(sandbox.corePath(), "on", [] {});
  EXPECT_THAT(sandbox.coreCallNames(), ElementsAre("TunnelOption"))
      << "a loaded handle is never initialised by a setter";
  // Loading through access() does not count as initialisation, so a later tunnelInit still reaches
  // the core, here after the option already passed.
  init();
  EXPECT_THAT(sandbox.coreCallNames(),
              ElementsAre("TunnelOption", "TunnelInit", "TunnelAndProxyNewLoopWithoutStatus"));
}

TEST(CoreDriverLoad, CoreThatOthersMayChangeOrThatLacksAnEntryPointIsNotLoaded) {
  Sandbox sandbox;
  auto helper = ZELTHelper::create(sandbox.config(), nullptr, [] {});
  bool ok = true;
  std::string code, detail;
  auto access = [&] {
    helper->access(sandbox.corePath(), [&](bool o, std::string c, std::string d) {
      ok = o;
      code = c;
      detail = d;
    });
  };
  ::chmod(sandbox.corePath().c_str(), 0757);
  access();
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, "file_not_found");

  ::unlink(sandbox.corePath().c_str());
  // The old core is unlinked first because QFile::copy does not overwrite an existing file.
  QFile::copy(QString::fromStdString(testsupport::outputDir().toStdString() +
                                     "/lib/librecording-core-without-tunnel-on.so"),
              QString::fromStdString(sandbox.corePath()));
  ::chmod(sandbox.corePath().c_str(), 0755);
  access();
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, "symbol_not_found");
  // The detail names the missing entry point, so this failure can be told apart from a file that
  // cannot be opened.
  EXPECT_EQ(detail, "TunnelOn");
  // Nothing stays loaded: a setter tries again, fails again, and passes nothing.
  helper->setForce(sandbox.corePath(), "on", [] {});
  EXPECT_TRUE(sandbox.coreCalls().empty());
  // Starting from true makes the final check meaningful: only a reply of false can change it.
  bool on = true;
  helper->iosOn(sandbox.corePath(), "31", "1", "", false, [] {});
  helper->getStatusWithCompletion([&](bool b) { on = b; });
  EXPECT_FALSE(on);
}

TEST_F(CoreDriverTest, SetterBeforeInitialisationInitialisesWithEmptyTextsOnce) {
  helper->setForce(sandbox.corePath(), "on", [] {});
  init();
  const auto calls = sandbox.coreCalls();
  ASSERT_EQ(calls.size(), 3u);
  // With nothing loaded yet, the setter loads the core and initialises it with five empty texts.
  // The later init() adds no second TunnelInit, so its own texts never reach the core. After
  // access(), by contrast, a setter does not initialise.
  EXPECT_EQ(calls[0], Json::array({"TunnelInit", "", "", "", "", ""}));
  EXPECT_EQ(calls[1][0], "TunnelAndProxyNewLoopWithoutStatus");
  EXPECT_EQ(calls[2], Json::array({"TunnelOption", "ForceRouting", "on"}));
}

TEST_F(CoreDriverTest, FirstStartWaitsForTheGateFiveSecondsAfterInitialisation) {
  init();
  std::atomic<bool> started{false};
  // iosOn blocks until the gate opens, so it runs on its own thread while this one moves the
  // clock.
  std::thread start([&] {
    helper->iosOn(sandbox.corePath(), "31", "1", "", true, [] {});
    started = true;
  });
  // The gate's signal and the start's own time-out are armed.
  ASSERT_TRUE(testsupport::waitFor([&] { return clock.pendingTimers() == 2; }));
  // Time moves only once both timers are armed, so the start is known to be waiting. After 4
  // seconds the gate is still shut; one more makes 5 and opens it.
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(started.load());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::waitFor([&] { return started.load(); }));
  start.join();
  EXPECT_TRUE(status());
}

TEST_F(CoreDriverTest, StartTenSecondsAfterInitialisationDoesNotWait) {
  init();
  clock.advance(std::chrono::seconds(10));
  std::atomic<bool> started{false};
  std::thread start([&] {
    helper->iosOn(sandbox.corePath(), "31", "1", "", true, [] {});
    started = true;
  });
  // The clock does not move after the thread begins, so a start that still waited for a timer
  // would never set the flag.
  ASSERT_TRUE(testsupport::waitFor([&] { return started.load(); }));
  start.join();
}

TEST_F(CoreDriverTest, TokenAndUidAreNeverLogged) {
  init();
  openGate();
  helper->setToken(sandbox.corePath(), "plenvik", "uid-secret-77", "token-secret-99", "dev", "1",
                   [] {});
  on("31", "1", "", false);
  off();
  bool exited = false;
  // Exit is included so that the lines logged on the way out are searched as well, together with
  // those from setting the token, starting and stopping.
  helper->exitHelperWithCompletion([&] { exited = true; });
  EXPECT_TRUE(exited);
  for (const std::string& line : log.lines) {
    EXPECT_THAT(line, Not(HasSubstr("token-secret-99")));
    EXPECT_THAT(line, Not(HasSubstr("uid-secret-77")));
  }
}

}  // namespace

namespace {

TEST_F(CoreDriverTest, TunnelVersionIsTheCoresTextOrNone) {
  // The placeholder text differs from both expected results, so a reply that never came would fail
  // the first check.
  std::optional<std::string> version = "unset";
  helper->getTunnelVersion(sandbox.path("app/lib/other.so"),
                           [&](std::optional<std::string> v) { version = v; });
  EXPECT_FALSE(version.has_value()) << "no core could be loaded";
  helper->getTunnelVersion(sandbox.corePath(), [&](std::optional<std::string> v) { version = v; });
  EXPECT_EQ(version, std::optional<std::string>("recording-core 1.0"));
}

TEST(BundleInfo, VersionReplyTakesTheTwoStringsOrEmptyTexts) {
  EXPECT_EQ(helper::versionAndBuild(helper::embeddedInfoPlist()),
            std::make_pair(std::string("1.0.11"), std::string("12")));
  const struct {
    const char* info;
    // A value that is not a string, such as the number 2, gives an empty text without spoiling the
    // other field. Input that is empty or not an object gives two empty texts.
    std::pair<std::string, std::string> reply;
  } cases[] = {{R"({"CFBundleShortVersionString":"2.0"})", {"2.0", ""}},
               {R"({"CFBundleShortVersionString":2,"CFBundleVersion":"7"})", {"", "7"}},
               {"", {"", ""}},
               {"[]", {"", ""}}};
  for (const auto& c : cases) EXPECT_EQ(helper::versionAndBuild(c.info), c.reply) << c.info;
  // The embedded launchd data parses as JSON, and its label and Mach service must carry the same
  // name.
  const auto launchd = Json::parse(helper::embeddedLaunchdPlist());
  EXPECT_EQ(launchd["Label"], "com.plenvik424.mac.helper");
  EXPECT_EQ(launchd["MachServices"]["com.plenvik424.mac.helper"], true);
}

TEST(CallerValidator, AConnectionWithoutAPeerIsRefused) {
  Recorder log;
  helper::setLogSink(log.sink());
  helper::CallerValidator validator("com.plenvik424.mac", PLENVIK_TEST_TEAM, {buildPublicKey()},
                                    nullptr);
  // This connection is created towards a service and has no peer, so no audit token can be read
  // and validation ends with an empty result and one log line.
  auto unconnected = platform::xpc::Connection::toService("com.example.none", {});
  EXPECT_FALSE(validator.validateClient(*unconnected).has_value());
  helper::setLogSink(nullptr);
  EXPECT_THAT(log.lines,
              ElementsAre("⚠️ Unable to get the property 'auditToken' from the connection"));
  EXPECT_EQ(validator.clientRequirementText(),
            std::string("anchor trusted and identifier \"com.plenvik424.mac\" and team \"") +
                PLENVIK_TEST_TEAM + "\"");
}

TEST(HelperConfigFile, OnlyAFileThatOnlyRootCanChangeIsRead) {
  Sandbox sandbox;
  const std::string file = sandbox.writeConfigFile();
  std::string error;
  // The second argument says whether the file must exist. It changes the result only for a missing
  // file, as the next two calls show.
  EXPECT_TRUE(helper::loadConfigFile(file, true, &error)) << error;
  // Loading puts the values into the shared settings, from which fromSettings() builds the
  // configuration.
  EXPECT_EQ(helper::HelperConfig::fromSettings().corePath, sandbox.corePath());
  EXPECT_TRUE(helper::loadConfigFile(sandbox.path("none.json"), false, &error))
      << "the built-in path may be missing";
  EXPECT_FALSE(helper::loadConfigFile(sandbox.path("none.json"), true, &error))
      << "a named file may not";
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(helper::loadConfigFile(file, true, &error));
  EXPECT_THAT(error, HasSubstr("is not protected"));
  ::chmod(file.c_str(), 0644);
  ::chmod(sandbox.path("").c_str(), 0777);
  // The file is back at 0644 by now, so the folder's 0777 is the only reason left for refusal.
  EXPECT_FALSE(helper::loadConfigFile(file, true, &error))
      << "a folder above that others may change";
  ::chmod(sandbox.path("").c_str(), 0700);
  // The settings are one instance for the whole process, so they are reset to keep this sandbox's
  // paths out of later tests.
  platform::Settings::instance().reset();
}

}  // namespace

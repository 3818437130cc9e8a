// Plenvik's tunnel bridge against the real helper (started on demand by the spawner, as root)
// and the recording core: the tunnel commands end to end, and after the helper is killed while
// the tunnel is on, the bridge reconnects and switches the tunnel on again.

#include "helper_fixture.h"
#include "test_env.h"

#include "host/vpn_plugin.h"
#include "platform/servicemanagement/spawner.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using namespace helpertest;
using platform::MethodReply;
using ::testing::Contains;

namespace {

// Joins a spawner, the bridge and a channel registry around one sandbox. Tests speak to the bridge
// through the library end of the channel, as the application would, and check the effect in what
// the core recorded.
class HostHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip; resetting the two empty pointers there does nothing.
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    const std::string helperExe =
        testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
    // With exec the helper replaces the shell and keeps its process id, so a signal to the
    // spawner's helperPid() hits the helper and not a shell around it. The log is appended to, so
    // a restarted helper does not wipe the output of the first.
    const std::string command = "exec " + helperExe + " --config " + sandbox.writeConfigFile() +
                                " 2>>" + sandbox.path("helper.log");
    // The socket path comes from the same sandbox configuration that the endpoint below gets, so
    // the spawner and the bridge meet at one socket.
    spawner = std::make_unique<platform::servicemanagement::Spawner>(
        platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName),
        std::vector<std::string>{"/bin/sh", "-c", command});
    std::string error;
    ASSERT_TRUE(spawner->start(&error)) << error;

    host::HelperEndpoint endpoint;
    endpoint.installPath = helperExe;
    endpoint.xpc = sandbox.config().xpc;
    host::VPNPluginOptions o;
    o.dylib = sandbox.corePath();
    o.xpcService = host::ZELTXPC(endpoint);
    o.provider = std::make_shared<platform::networkextension::TunnelProviderSystem>(
        platform::networkextension::ProviderConfig{
            sandbox.path("profiles.json"), sandbox.path("none"), sandbox.path("rt"), {}});
    o.notifications = std::make_shared<platform::notifications::RecordingNotificationCenter>();
    plugin = std::make_unique<host::VPNPlugin>(std::move(o));
    host::VPNPlugin::registerWithRegistrar(&registry, plugin.get());
  }
  void TearDown() override {
    // The bridge goes first: while it lives it reacts to a lost helper by reconnecting, which must
    // not start while the spawner is being taken down.
    plugin.reset();
    spawner.reset();
  }

  MethodReply call(const QString& method, const platform::MethodArguments& args = {},
                   int ms = 20000) {
    // Owned jointly with the callback, because a reply may arrive after the wait has given up and
    // this function has returned.
    auto replies = std::make_shared<std::vector<MethodReply>>();
    library->invokeMethod(method, args,
                          [replies](MethodReply r) { replies->push_back(std::move(r)); });
    EXPECT_TRUE(testsupport::waitFor([&] { return !replies->empty(); }, ms))
        << method.toStdString();
    return replies->empty() ? MethodReply::error("no answer") : replies->front();
  }
  int coreCalls(const std::string& name) const {
    // Counts over the whole record of the sandbox, which outlives a single helper process; that is
    // how a second TunnelOn after the kill shows up as 2.
    int n = 0;
    for (const auto& c : sandbox.coreCallNames()) n += c == name;
    return n;
  }

  // The order of the members matters: library is fetched from registry while the fixture is built,
  // and the sandbox, declared first, is destroyed last.
  Sandbox sandbox;
  std::unique_ptr<platform::servicemanagement::Spawner> spawner;
  platform::ChannelRegistry registry;
  platform::MethodChannel* library =
      registry.libraryChannel(QStringLiteral("com.quorvane.app/vpn"));
  std::unique_ptr<host::VPNPlugin> plugin;
};

TEST_F(HostHelperTest, TheTunnelCommandsEndToEndAndASwitchOnAgainAfterTheHelperWasKilled) {
  EXPECT_EQ(call("access").value.toString(), "0");
  EXPECT_TRUE(call("init", {{"app", "plenvik"}, {"device_name", "box"}}).isSuccess());
  for (auto [method, args] : std::vector<std::pair<QString, platform::MethodArguments>>{
           {"set_hive", {{"ip", "192.0.2.10"}, {"port", "443"}, {"hive", "h1"}}},
           {"set_token",
            {{"app", "plenvik"},
             {"uid", "7"},
             {"token", "t0k"},
             {"device", "d1"},
             {"version", "1.0.0"}}},
           {"set_force_routing", {{"state", "off"}}},
           {"set_split_rules", {{"domainWhitelist", "a.example"}}}}) {
    // Sent one at a time, each answered before the next. A setter succeeds without a value, so the
    // reply code is printed to explain a failure.
    const MethodReply r = call(method, args);
    EXPECT_TRUE(r.isSuccess()) << method.toStdString() << " " << r.code.toStdString();
    EXPECT_FALSE(r.value.isValid());
  }
  // The first start waits for the helper's 5-second start gate, inside the 8 s of "on".
  EXPECT_EQ(call("on", {{"tlsMode", "3"}, {"dnsMode", "1"}}).value.toString(), "0");
  EXPECT_TRUE(plugin->vpnOn());
  EXPECT_EQ(call("get_status").value, QVariant(true));
  // Read after "on" has been answered, so it holds the settings sent earlier as well as the TLS
  // mode given with "on". The loop checks presence, not order.
  const auto options = sandbox.coreOptions();
  for (const auto& expected :
       std::vector<std::vector<std::string>>{{"HiveIP", "192.0.2.10"},
                                             {"Token", "t0k"},
                                             {"ForceRouting", "off"},
                                             {"DomainWhitelist", "a.example"},
                                             {"TLSMode", "3"}})
    EXPECT_THAT(options, Contains(expected));
  // Fixes the starting count, so that the 2 awaited below can come from nothing but a second
  // start.
  EXPECT_EQ(coreCalls("TunnelOn"), 1);

  // The helper dies; the spawner starts it again on the next connection, and the bridge
  // makes it ready and switches the tunnel on again.
  const pid_t first = spawner->helperPid();
  // Must stop the test on failure: kill() with 0 would signal the whole process group of the test,
  // and with -1 nearly every process, as the test runs as root.
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // The test sends no second "on", so the second TunnelOn has to come from the bridge. The 30 s
  // leave room for the restart, readiness and the start gate.
  ASSERT_TRUE(testsupport::waitFor([&] { return coreCalls("TunnelOn") == 2; }, 30000));
  // A different process id shows that a new helper runs, not that the old one survived.
  EXPECT_NE(spawner->helperPid(), first);
  EXPECT_EQ(call("get_status").value, QVariant(true));
  EXPECT_THAT(sandbox.coreOptions(), Contains(std::vector<std::string>{"HiveIP", "192.0.2.10"}))
      << "the kept settings were sent again";

  EXPECT_TRUE(call("off").isSuccess());
  EXPECT_FALSE(plugin->vpnOn());
  // A valid false means that the helper answered; a time-out would have given an empty value.
  EXPECT_EQ(call("get_status").value, QVariant(false));
  EXPECT_EQ(call("repair_network").value.toString(), "0");
  EXPECT_EQ(call("get_tunnel_version").value.toString(), "recording-core 1.0");
}

}  // namespace

// The packet-tunnel back end with the real extension (PacketTunnel.appex, embedding the
// recording core through its library path): the profile, the start options, the provider
// messages, the status it follows, STUN through the extension, and the result codes.

#include "host_fixture.h"

#include "platform/networkextension/line_socket.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace hosttest;
using namespace std::chrono_literals;
using platform::networkextension::VPNStatus;
using ::testing::Contains;

namespace {

// Answers STUN binding requests on 127.0.0.1 with the sender's address (XOR-MAPPED-ADDRESS).
class StunResponder {
 public:
  StunResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reads it back. Tests can
    // then run side by side without agreeing on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, when the descriptor and the port it relies on are set.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and the descriptor is closed
  // after that, so the thread cannot poll a closed or reused one.
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to the stop flag, so the destructor waits about 50
      // ms at most when no request comes in.
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A STUN header is 20 bytes and a binding request has type 0x0001. Shorter packets and other
      // types get no answer.
      if (n < 20 || in[0] != 0 || in[1] != 1) continue;
      // A success response with a body of 12 bytes: one attribute of 4 header bytes and 8 value
      // bytes. With the 20-byte header this fills the 32-byte buffer exactly.
      unsigned char out[32] = {0x01, 0x01, 0x00, 0x0c};
      std::memcpy(out + 4, in + 4, 16);  // cookie and transaction
      // Attribute 0x0020 is XOR-MAPPED-ADDRESS with a value of 8 bytes. The value starts with a
      // zero byte and the family, 1 for IPv4.
      out[20] = 0x00, out[21] = 0x20, out[22] = 0x00, out[23] = 0x08;
      out[24] = 0, out[25] = 1;
      // The port is combined with the upper half of the STUN cookie 0x2112A442. Port 50000 is
      // 0xC350 and goes out as 0xE242.
      const std::uint16_t xport = ntohs(from.sin_port) ^ 0x2112;
      out[26] = xport >> 8, out[27] = xport & 0xff;
      const std::uint32_t xaddr = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
      for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<unsigned char>(xaddr >> (24 - 8 * i));
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the responder's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets up the plugin with a packet tunnel and a recording core on each side: this process uses the
// one at corePath_, the extension the one in extlib. Each core writes its own call log, so a test
// can tell which process made a call.
class PacketTunnelTest : public HostTest {
 protected:
  void SetUp() override {
    QDir().mkpath(QString::fromStdString(path("plugins")));
    QDir().mkpath(QString::fromStdString(path("extlib")));
    ASSERT_TRUE(QFile::copy(testsupport::outputDir() + "/extension/PacketTunnel.appex",
                            QString::fromStdString(path("plugins/PacketTunnel.appex"))));
    QFile::setPermissions(QString::fromStdString(path("plugins/PacketTunnel.appex")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The recording core is stored as libcore.so in a folder that goes into the extension's
    // library path below. The path is given to the extension alone, which leaves library loading
    // in this process unchanged.
    ASSERT_TRUE(QFile::copy(testsupport::outputDir() + "/lib/librecording-core.so",
                            QString::fromStdString(path("extlib/libcore.so"))));
    host::VPNPluginOptions o;
    o.hasPacketTunnel = true;
    o.dylib = corePath_;
    o.xpcService = host::ZELTXPC(endpoint());
    auto config = providerConfig();
    config.extensionEnvironment = {"LD_LIBRARY_PATH=" + path("extlib")};
    o.provider = std::make_shared<platform::networkextension::TunnelProviderSystem>(config);
    o.notifications = notices_;
    plugin_ = std::make_unique<host::VPNPlugin>(std::move(o));
    // The registry gets a plain pointer. plugin_ remains the owner and has to stay alive while
    // commands are sent through the registry.
    host::VPNPlugin::registerWithRegistrar(&registry_, plugin_.get());
  }
  void TearDown() override {
    // The extension outlives the application by design; the test ends it.
    for (const QString& s :
         QDir(QString::fromStdString(path("runtime"))).entryList({"*.sock"}, QDir::System))
      platform::networkextension::request(path("runtime/") + s.toStdString(),
                                          Json{{"type", "stop"}}, 5000ms);
  }
  // Each line of the log is one call as a JSON array, the name first and then its arguments, such
  // as ["HiveIP"] style pairs under "TunnelOption". The file is read afresh every time, so waitFor
  // can poll it. Before the extension has run the result is empty.
  std::vector<Json> extensionCoreCalls() const {
    std::vector<Json> out;
    std::istringstream in(readFile(path("extlib/libcore.so.calls")));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // Reduces the TunnelOption calls to name and value pairs in the order they were made, so the
  // last element is the option set most recently.
  std::vector<Json> options() const {
    std::vector<Json> out;
    for (const Json& c : extensionCoreCalls())
      if (c[0] == "TunnelOption") out.push_back(Json::array({c[1], c[2]}));
    return out;
  }
  // Sends a new get_status command each time, which makes it fit for polling. A command without an
  // answer counts as not connected.
  bool status() {
    Call c = call("get_status");
    return waitAnswered(c) && c.value().toBool();
  }
};

// No error gives "0". Code 1 gives "2008" in the VPN error domain but "2006" in the POSIX one, so
// the domain decides before the code does. Codes 0 and 6 share "2006".
TEST(TunnelStartResultCode, MapsTheVpnErrorCodes) {
  using host::VPNPlugin;
  EXPECT_EQ(VPNPlugin::tunnelStartResultCode(std::nullopt), "0");
  const std::pair<std::int64_t, const char*> table[] = {
      {1, "2008"}, {2, "2005"}, {3, "2009"}, {4, "2010"}, {5, "2011"}, {6, "2006"}, {0, "2006"}};
  for (const auto& [code, expected] : table)
    EXPECT_EQ(VPNPlugin::tunnelStartResultCode(host::NEError{"NEVPNErrorDomain", code, "x"}),
              expected)
        << code;
  EXPECT_EQ(VPNPlugin::tunnelStartResultCode(host::NEError{"NSPOSIXErrorDomain", 1, "x"}), "2006");
}

// The steps build on each other: access creates the profile, init and the settings are held back,
// "on" starts the extension with them, later settings go to the running extension, and "off" ends
// it. Moving a step changes what the later ones may expect.
TEST_F(PacketTunnelTest, TheTunnelCommandsDriveTheExtensionWithStartOptionsAndProviderMessages) {
  StunResponder stun;
  Call access = call("access");
  ASSERT_TRUE(waitAnswered(access));
  EXPECT_FALSE(access.value().isValid());
  // No profile was stored beforehand, so the single one found here was created by access, already
  // enabled.
  const Json profiles = Json::parse(readFile(path("config/vpn_profiles.json")));
  ASSERT_EQ(profiles["profiles"].size(), 1u);
  EXPECT_EQ(profiles["profiles"][0]["protocolConfiguration"]["serverAddress"], "Quorvane");
  EXPECT_EQ(profiles["profiles"][0]["enabled"], true);
  EXPECT_EQ(profiles["profiles"][0]["localizedDescription"], "Quorvane");

  // Before the credentials and the node are known, "on" starts nothing.
  Call early = call("on");
  ASSERT_TRUE(waitAnswered(early));
  EXPECT_EQ(early.value().toString(), "0");
  // The command is answered with "0" even though nothing starts, so the evidence is the runtime
  // folder: a running extension would have its socket there.
  EXPECT_TRUE(
      QDir(QString::fromStdString(path("runtime"))).entryList({"*.sock"}, QDir::System).isEmpty());

  Call init = call("init", {{"app", "plenvik"},
                            {"device_name", "box"},
                            {"device_brand", "acme"},
                            {"device_model", "m1"},
                            {"device_os_version", "12"}});
  ASSERT_TRUE(waitAnswered(init));
  EXPECT_FALSE(init.value().isValid());
  // These values come back below as core options. The CIDR list has a space after its comma and
  // the last domain list is empty, to exercise splitting, trimming and leaving out.
  for (auto [method, args] : std::vector<std::pair<QString, platform::MethodArguments>>{
           {"set_hive",
            {{"ip", "192.0.2.10"}, {"port", "443"}, {"hive", "h1"}, {"ipv6Enable", "on"}}},
           {"set_token",
            {{"app", "plenvik"},
             {"uid", "7"},
             {"token", "t0k"},
             {"device", "d1"},
             {"version", "1.0.0"}}},
           {"set_force_routing", {{"state", "off"}}},
           {"set_split_rules",
            {{"domainWhitelist", "a.example,b.example"},
             {"cidrBlacklist", "198.51.100.0/24, 203.0.113.0/24"},
             {"domainBlacklist", ""}}}}) {
    Call c = call(method, args);
    ASSERT_TRUE(waitAnswered(c)) << method.toStdString();
    EXPECT_FALSE(c.value().isValid());
  }
  EXPECT_TRUE(extensionCoreCalls().empty())
      << "settings while not connected only wait for the start";

  Call on = call("on", {{"tlsMode", "3"}, {"dnsServer", "192.0.2.53"}, {"dnsMode", "1"}});
  ASSERT_TRUE(waitAnswered(on));
  // "0" says that the start was accepted. The connection comes later, which is why the status is
  // polled next.
  EXPECT_EQ(on.value().toString(), "0");
  ASSERT_TRUE(waitFor([&] { return status(); }, 10000))
      << "connected once the extension reports it";
  const auto calls = extensionCoreCalls();
  ASSERT_FALSE(calls.empty());
  // The core is initialised before anything else, with the values of init in this order. Together
  // with the check below that TunnelOn comes last, it fixes the sequence: initialise, set the
  // options, switch on.
  EXPECT_EQ(calls[0], Json::array({"TunnelInit", "plenvik", "box", "acme", "m1", "12"}));
  const auto opts = options();
  // The order among the options is left open. The two CIDR ranges arrive as separate options
  // without the space, while the domain whitelist stays one string. No command here names
  // LinkupLimit or LinkdownLimit, so the start adds them itself.
  for (const Json& expected :
       {Json::array({"HiveIP", "192.0.2.10"}), Json::array({"HivePort", "443"}),
        Json::array({"DNSProtocol", "tls"}), Json::array({"LinkupLimit", "6400"}),
        Json::array({"LinkdownLimit", "0"}), Json::array({"IPv6", "on"}),
        Json::array({"Token", "t0k"}), Json::array({"UID", "7"}),
        Json::array({"ForceRouting", "off"}), Json::array({"TLSMode", "3"}),
        Json::array({"DNSServer", "192.0.2.53"}),
        Json::array({"DomainWhitelist", "a.example,b.example"}),
        Json::array({"CIDRBlacklist", "198.51.100.0/24"}),
        Json::array({"CIDRBlacklist", "203.0.113.0/24"})})
    EXPECT_THAT(opts, Contains(expected));
  EXPECT_THAT(opts, ::testing::Not(Contains(Json::array({"DomainBlacklist", ""}))))
      << "empty lists are left out";
  EXPECT_EQ(calls.back(), Json::array({"TunnelOn"}));
  // While connected "tlsMode" is not a start option.
  EXPECT_EQ(plugin_->vpn().startOptions(VPNStatus::Connected).count("tlsMode"), 0u);
  EXPECT_EQ(plugin_->vpn().startOptions(VPNStatus::Disconnected).at("tlsMode"), "3");

  // Settings now travel as provider messages.
  Call hive = call("set_hive", {{"ip", "192.0.2.20"}, {"port", "8443"}, {"hive", "h2"}});
  ASSERT_TRUE(waitAnswered(hive));
  // The command left out ipv6Enable. IPv6 is the last option this message sets, so once it shows
  // up the new HiveIP can be checked without waiting. The test for emptiness comes first because
  // back() needs at least one element.
  ASSERT_TRUE(waitFor([&] {
    return !options().empty() && options().back() == Json::array({"IPv6", ""});
  })) << "an absent value is sent as \"\"";
  EXPECT_THAT(options(), Contains(Json::array({"HiveIP", "192.0.2.20"})));
  Call force = call("set_force_routing", {{"state", "on"}});
  ASSERT_TRUE(waitAnswered(force));
  ASSERT_TRUE(waitFor([&] { return options().back() == Json::array({"ForceRouting", "on"}); }));

  // The request travels over loopback to the responder above, so the sender's address that comes
  // back is 127.0.0.1. Asking for IPv6 does not stop an IPv4 server from being used.
  Call stunCall = call(
      "get_stun_ip",
      {{"server", "127.0.0.1"}, {"port", QString::number(stun.port())}, {"prefer_ipv6", "True"}});
  ASSERT_TRUE(waitAnswered(stunCall, 10000));
  ASSERT_TRUE(stunCall.reply().isSuccess()) << stunCall.reply().message.toStdString();
  EXPECT_EQ(stunCall.value().toMap().value("ip").toString(), "127.0.0.1");
  // The responder listens on another port, so no STUN answer comes from here. The command must
  // still be answered, with an error and not with silence.
  Call badStun = call("get_stun_ip", {{"server", "127.0.0.1"}, {"port", "1"}});
  ASSERT_TRUE(waitAnswered(badStun, 10000));
  ASSERT_TRUE(badStun.reply().isError());
  EXPECT_EQ(badStun.reply().code, "STUN_ERROR");

  Call repair = call("repair_network");
  ASSERT_TRUE(waitAnswered(repair));
  EXPECT_EQ(repair.value().toString(), "0");

  Call off = call("off");
  ASSERT_TRUE(waitAnswered(off));
  // "off" is answered before the tunnel is down, so the status is polled. The extension closes its
  // core in its own process, which needs a further wait.
  ASSERT_TRUE(waitFor([&] { return !status(); }, 10000));
  // The extension switches off, closes its core and ends.
  ASSERT_TRUE(
      waitFor([&] { return extensionCoreCalls().back() == Json::array({"TunnelClose"}); }, 10000));
  EXPECT_THAT(extensionCoreCalls(), Contains(Json::array({"TunnelOff"})));
  EXPECT_EQ(extensionCoreCalls().back(), Json::array({"TunnelClose"}));
}

TEST_F(PacketTunnelTest, GetStatusIsFalseBeforeAConnectionAndClosingClosesTheCoreHere) {
  Call c = call("get_status");
  ASSERT_TRUE(waitAnswered(c));
  EXPECT_EQ(c.value(), QVariant(false));
  Call version = call("get_tunnel_version");
  ASSERT_TRUE(waitAnswered(version));
  // Closing here acts on the core loaded by this process, so the call is looked for in the log at
  // corePath_ and not in the extension's.
  plugin_->vpn().closeTunnel();
  EXPECT_NE(readFile(corePath_ + ".calls").find("TunnelClose"), std::string::npos);
}

TEST_F(PacketTunnelTest, TheFirstQuorvaneProfileIsUsedAndADisabledOneIsEnabledByAccess) {
  QDir().mkpath(QString::fromStdString(path("config")));
  // Index 0 belongs to another server, index 1 is the first match but disabled, and index 2 is a
  // match that is enabled. The first match decides, so the enabled one behind it must not be taken
  // instead.
  const Json stored{{"profiles",
                     {{{"identifier", "other"},
                       {"enabled", true},
                       {"protocolConfiguration", {{"serverAddress", "Other"}}}},
                      {{"identifier", "first"},
                       {"enabled", false},
                       {"protocolConfiguration", {{"serverAddress", "Quorvane"}}}},
                      {{"identifier", "second"},
                       {"enabled", true},
                       {"protocolConfiguration", {{"serverAddress", "Quorvane"}}}}}}};
  writeFile(path("config/vpn_profiles.json"), stored.dump());
  // A settings command may not enable it: it finds no usable profile (an error that is not
  // reported) and is answered with nothing.
  Call force = call("set_force_routing", {{"state", "on"}});
  ASSERT_TRUE(waitAnswered(force));
  EXPECT_FALSE(force.value().isValid());
  EXPECT_EQ(Json::parse(readFile(path("config/vpn_profiles.json")))["profiles"][1]["enabled"],
            false);
  // access may change the stored profile: it enables the one at index 1 where the settings command
  // left it alone.
  ASSERT_TRUE(waitAnswered(call("access")));
  const Json after = Json::parse(readFile(path("config/vpn_profiles.json")));
  ASSERT_EQ(after["profiles"].size(), 3u) << "no profile is created";
  EXPECT_EQ(after["profiles"][1]["enabled"], true);
  EXPECT_EQ(after["profiles"][2]["enabled"], true);
}

TEST_F(PacketTunnelTest, StopAndExitHelperSignalsWhenTheStopCompletes) {
  // The semaphore starts at zero, so the waiter blocks until the stop signals it. Ownership is
  // shared with the plugin, which may signal from its own completion.
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  std::atomic<bool> signalled{false};
  std::thread waiter([&] {
    done->wait();
    signalled = true;
  });
  plugin_->stopAndExitHelper(done);  // no profile: the stop completes with its error at once
  EXPECT_TRUE(waitFor([&] { return signalled.load(); }));
  // If the signal did not come, the expectation above has already failed. Signalling here frees
  // the waiter, since joining it would otherwise hang the whole test run.
  if (!signalled) done->signal();
  waiter.join();
}

// Starts the extension directly, without the plugin, so that nothing but the missing socket can
// tell it to end.
TEST_F(PacketTunnelTest, AnExtensionWhoseSocketIsGoneStopsTheTunnelAndEnds) {
  QProcess extension;
  QProcessEnvironment env;
  env.insert("LD_LIBRARY_PATH", QString::fromStdString(path("extlib")));
  extension.setProcessEnvironment(env);
  const std::string socket = path("runtime/tunnel-x.sock");
  extension.start(QString::fromStdString(path("plugins/PacketTunnel.appex")),
                  {"--socket", QString::fromStdString(socket)});
  ASSERT_TRUE(extension.waitForStarted());
  // The process counts as started before its socket accepts requests, so status is asked until an
  // answer comes.
  ASSERT_TRUE(waitFor([&] {
    return platform::networkextension::request(socket, Json{{"type", "status"}}, 1000ms)
        .has_value();
  }));
  const Json start{{"type", "start"}, {"options", {{"ip", "192.0.2.10"}}}};
  ASSERT_TRUE(platform::networkextension::request(socket, start, 5000ms));
  ::unlink(socket.c_str());
  // Unlinking removes the name and leaves the open socket as it is, so the extension has to notice
  // by itself that its path is gone. It then ends as after an ordinary stop: exit code 0, with
  // TunnelClose as the core's last call.
  ASSERT_TRUE(extension.waitForFinished(10000));
  EXPECT_EQ(extension.exitCode(), 0);
  EXPECT_EQ(extensionCoreCalls().back(), Json::array({"TunnelClose"}));
}

}  // namespace

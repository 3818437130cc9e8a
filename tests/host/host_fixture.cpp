/*
 * Builds the surroundings of a host test: a temporary folder with a copy of the recording core, a
 * helper file and a fake helper on a socket, plus a virtual clock. A test's call enters at the
 * library's end of the channel, passes through the plugin and XPC to the fake helper, and its
 * answer lands in the Call. Time-outs run on virtual time, which advance() moves, while the
 * arrival of messages is awaited in real time. makePlugin() comes before the calls that need the
 * plugin.
 */
#include "host_fixture.h"

#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace hosttest {

HostTest::HostTest() : clock_(std::make_unique<platform::dispatch::VirtualClock>()) {
  for (const char* sub : {"run", "lib", "tools", "installed", "config", "runtime"})
    QDir().mkpath(QString::fromStdString(path(sub)));
  corePath_ = path("lib/libcore.so");
  // A copy for each test keeps the core's record, which lies beside it as corePath_ + ".calls",
  // apart from that of other tests.
  QFile::copy(testsupport::outputDir() + "/lib/librecording-core.so",
              QString::fromStdString(corePath_));
  writeFile(path("installed/com.plenvik424.mac.helper"), "installed");
  helper_ = FakeHelper::start(path("run"));
  // The handler holds the counter by shared pointer and answers each call, whatever its method,
  // with success.
  library_->setMethodCallHandler(
      [counter = callbacks_](const platform::MethodCall& c, platform::MethodResult r) {
        if (c.method == QLatin1String("vpn_helper_unavailable")) ++*counter;
        r.success();
      });
}

// The order matters: the helper ends first, while the plugin is there to handle the lost
// connection, and the clock goes last, so that it outlives the plugin and its timers. settle()
// between the steps runs what each one queued.
HostTest::~HostTest() {
  helper_.reset();
  settle();
  plugin_.reset();
  settle();
  clock_.reset();
}

std::string HostTest::path(const std::string& relative) const {
  return dir_.path().toStdString() + "/" + relative;
}

host::HelperEndpoint HostTest::endpoint() const {
  host::HelperEndpoint e;
  e.installPath = path("installed/com.plenvik424.mac.helper");
  // Must be the folder given to FakeHelper::start in the constructor, or the plugin finds no
  // socket.
  e.xpc.socketDirectory = path("run");
  e.xpc.privileged = false;
  // Nothing lies at this path until scriptInstaller() links the fake there.
  e.installer.pkexecPath = path("tools/pkexec");
  e.installer.installToolPath = PLENVIK_TEST_INSTALL_TOOL;
  return e;
}

platform::networkextension::ProviderConfig HostTest::providerConfig() const {
  platform::networkextension::ProviderConfig c;
  c.profileStorePath = path("config/vpn_profiles.json");
  c.extensionPath = path("plugins/PacketTunnel.appex");
  c.runtimeDirectory = path("runtime");
  return c;
}

void HostTest::makePlugin(bool packetTunnel) {
  host::VPNPluginOptions o;
  o.hasPacketTunnel = packetTunnel;
  o.dylib = corePath_;
  o.xpcService = host::ZELTXPC(endpoint());
  o.provider = std::make_shared<platform::networkextension::TunnelProviderSystem>(providerConfig());
  o.notifications = notices_;
  plugin_ = std::make_unique<host::VPNPlugin>(std::move(o));
  host::VPNPlugin::registerWithRegistrar(&registry_, plugin_.get());
}

Call HostTest::call(const QString& method, const platform::MethodArguments& arguments) {
  Call c;
  // The callback shares the list, so a late answer has a place to go after the Call is gone.
  // Further answers are appended, which lets tests check for exactly one.
  auto replies = c.replies;
  library_->invokeMethod(method, arguments,
                         [replies](MethodReply r) { replies->push_back(std::move(r)); });
  return c;
}

bool HostTest::waitFor(const std::function<bool()>& condition, int ms) {
  return testsupport::waitFor(condition, ms);
}

bool HostTest::waitAnswered(const Call& c, int ms) {
  return waitFor([&] { return c.answered(); }, ms);
}

void HostTest::settle() {
  // One event may queue the next, hence several rounds.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The first settle() lets queued work arm its timers before time moves; the second runs what fell
// due.
void HostTest::advance(std::chrono::milliseconds step) {
  settle();
  clock_->advance(step);
  settle();
}

bool HostTest::waitCalls(const std::string& selector, int n, int ms) {
  // True for n or more; check count() as well where an exact number matters.
  return waitFor([&] { return helper_->count(selector) >= n; }, ms);
}

void HostTest::makeReady() {
  Call c = call(QStringLiteral("set_force_routing"), {{"state", "on"}});
  ASSERT_TRUE(waitAnswered(c));
  ASSERT_TRUE(plugin_->helperReady());
  settle();
  helper_->clearCalls();
}

void HostTest::scriptInstaller(std::optional<int> exitCode) {
  ::unlink(path("installed/com.plenvik424.mac.helper").c_str());
  const std::string fake = testsupport::outputDir().toStdString() + "/bin/fake-pkexec";
  ::symlink(fake.c_str(), path("tools/pkexec").c_str());
  // 126 gives {"exit":126}; no value gives {"run":true}, which runs the real install tool.
  Json state = exitCode ? Json{{"exit", *exitCode}} : Json{{"run", true}};
  writeFile(path("tools/pkexec.state.json"), state.dump());
}

// Each line of the log is one run with its arguments as a JSON array, so the size of the result is
// the number of runs.
std::vector<Json> HostTest::pkexecLog() const {
  std::vector<Json> out;
  std::istringstream in(readFile(path("tools/pkexec.log")));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

}  // namespace hosttest

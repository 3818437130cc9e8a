// Figures of the tunnel channel in Plenvik's process: the round trip of "get_status" from the
// library's end of "com.quorvane.app/vpn" through VPNPlugin and the helper link to a helper and
// back (median and p99 over the calls), with
//   1. the scriptable fake helper of the tests, in this process over the XPC layer;
//   2. the real helper, started on demand by the spawner (root only).
// Run from the build: build/bin/plenvik-host-bench [calls]

#include "fake_helper.h"
#include "helper_fixture.h"
#include "test_env.h"

#include "host/vpn_plugin.h"
#include "platform/servicemanagement/spawner.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

std::unique_ptr<host::VPNPlugin> makePlugin(const host::HelperEndpoint& endpoint,
                                            const std::string& dylib, const std::string& folder) {
  host::VPNPluginOptions o;
  o.dylib = dylib;
  o.xpcService = host::ZELTXPC(endpoint);
  o.provider = std::make_shared<platform::networkextension::TunnelProviderSystem>(
      platform::networkextension::ProviderConfig{
          folder + "/profiles.json", folder + "/none", folder + "/rt", {}});
  o.notifications = std::make_shared<platform::notifications::RecordingNotificationCenter>();
  return std::make_unique<host::VPNPlugin>(std::move(o));
}

// One call from the library's end, waited for on the event loop; its round trip in us.
double roundTrip(platform::MethodChannel* library) {
  bool answered = false;
  const auto start = SteadyClock::now();
  library->invokeMethod(QStringLiteral("get_status"), {},
                        [&](platform::MethodReply) { answered = true; });
  while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

void measure(const char* what, const host::HelperEndpoint& endpoint, const std::string& dylib,
             const std::string& folder, int calls) {
  platform::ChannelRegistry registry;
  auto plugin = makePlugin(endpoint, dylib, folder);
  host::VPNPlugin::registerWithRegistrar(&registry, plugin.get());
  platform::MethodChannel* library =
      registry.libraryChannel(QStringLiteral("com.quorvane.app/vpn"));
  for (int i = 0; i < 200; ++i) roundTrip(library);  // connect and warm up
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) us.push_back(roundTrip(library));
  std::sort(us.begin(), us.end());
  std::printf("%-44s n=%-6d median %8.1f us   p99 %8.1f us\n", what, calls, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  {
    auto fake = hosttest::FakeHelper::start(folder);
    host::HelperEndpoint endpoint;
    endpoint.installPath = argv[0];  // present: nothing is installed
    endpoint.xpc.socketDirectory = folder;
    endpoint.xpc.privileged = false;
    measure("get_status, fake helper in process", endpoint, folder + "/libcore.so", folder, calls);
  }
  if (geteuid() != 0) {
    std::printf("get_status, real helper: skipped (needs root)\n");
    return 0;
  }
  helpertest::Sandbox sandbox;
  const std::string helperExe =
      testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
  platform::servicemanagement::Spawner spawner(
      platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName),
      std::vector<std::string>{helperExe, "--config", sandbox.writeConfigFile()});
  std::string error;
  if (!spawner.start(&error)) {
    std::fprintf(stderr, "spawner: %s\n", error.c_str());
    return 1;
  }
  host::HelperEndpoint endpoint;
  endpoint.installPath = helperExe;
  endpoint.xpc = sandbox.config().xpc;
  measure("get_status, real helper (spawner, root)", endpoint, sandbox.corePath(), folder, calls);
  return 0;
}

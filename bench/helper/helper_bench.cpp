// Figures of the privileged helper over the XPC layer, in one process that is both the
// (signed) client and the helper's service object:
//   1. round trip of getStatusWithCompletion: (median and p99 over 10,000 calls);
//   2. connection set-up with the full caller validation, up to the first reply (only the
//      executable's digest is cached, keyed by inode, size and times);
//   3. iosOn (tunnel mode, with the DNS snapshot through the fake network tool) until the
//      status reads true, after the start gate has opened.
// Run as root from the build: build/bin/plenvik-helper-bench [rounds]

#include "zelt_helper.h"

#include "shared/helper_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void print(const char* what, std::size_t n, Figures f) {
  std::printf("%-48s n=%-6zu median %8.1f us   p99 %8.1f us\n", what, n, f.median, f.p99);
}

template <class F>
void await(F&& start) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  start([p] { p->set_value(); });
  f.wait();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path out = fs::canonical("/proc/self/exe").parent_path().parent_path();
  char tmpl[] = "/tmp/plenvik-helper-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "app/lib");
  fs::create_directories(root / "tools");
  fs::copy_file(out / "lib/librecording-core.so", root / "app/lib/libcore.so");
  fs::create_symlink(out / "bin/fake-networksetup", root / "tools/networksetup");
  std::ofstream(root / "tools/networksetup.state.json")
      << R"({"services":[{"name":"Wi-Fi","enabled":true,"servers":["192.0.2.53"]},{"name":"Ethernet","enabled":true,"servers":[]}]})";
  std::string key;
  std::ifstream(out / "codesign/signing.pub") >> key;

  helper::HelperConfig config;
  config.corePath = root / "app/lib/libcore.so";
  config.networkTool = root / "tools/networksetup";
  config.installerTool = root / "tools/none";
  config.dnsSnapshotPath = root / "state/dns_state.json";
  config.stagingDirectory = root / "staging";
  config.tunnelResolver = "100.64.164.3";
  config.clientIdentifier = "com.plenvik424.mac";
  config.team = PLENVIK_BENCH_TEAM;
  config.trustedKeys = {key};
  config.updateKeys = {key};
  config.xpc.socketDirectory = root / "run";
  config.xpc.privileged = geteuid() == 0;
  auto helper = helper::ZELTHelper::create(config, nullptr, [] {});
  std::string error;
  if (!helper->listener().resume(&error)) {
    std::cerr << error << '\n';
    return 1;
  }

  auto connect = [&] {
    auto c = platform::xpc::Connection::toService(shared::kHelperServiceName, config.xpc);
    c->resume();
    return c;
  };
  auto failed = [](const platform::xpc::Error& e) {
    std::cerr << "call failed: " << e.text() << '\n';
    std::exit(1);
  };
  auto status = [](shared::ZELTHelperProtocol& remote) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    remote.getStatusWithCompletion([p](bool on) { p->set_value(on); });
    return f.get();
  };

  // 1. Round trip.
  auto connection = connect();
  auto remote = shared::remoteHelper(platform::xpc::RemoteProxy(connection, failed));
  status(*remote);
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    status(*remote);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  print("getStatusWithCompletion: round trip", samples.size(), figures(samples));

  // 2. Connection set-up with validation, to the first reply.
  samples.clear();
  const int connections = std::max(1, rounds / 20);
  for (int i = 0; i < connections; ++i) {
    const auto t0 = Clock::now();
    auto c = connect();
    auto r = shared::remoteHelper(platform::xpc::RemoteProxy(c, failed));
    status(*r);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    c->invalidate();
  }
  print("connection set-up with validation, first reply", samples.size(), figures(samples));

  // 3. iosOn to status true, after the gate has opened.
  await([&](auto done) { remote->tunnelInit(config.corePath, "", "", "", "", "", done); });
  std::this_thread::sleep_for(
      std::chrono::milliseconds(5100));  // the start gate opens 5 s after initialisation
  samples.clear();
  const int starts = std::max(1, rounds / 50);
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    remote->iosOn(config.corePath, "31", "1", "", false, [] {});
    while (!status(*remote)) {
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    await([&](auto done) { remote->iosOff(config.corePath, done); });
  }
  print("iosOn (tunnel mode, fake tool) to status true", samples.size(), figures(samples));

  connection->invalidate();
  helper->listener().invalidate();
  fs::remove_all(root);
  return 0;
}

// com.plenvik424.mac.helper: the privileged helper. Started by the service manager (socket
// activation) or the spawner when Plenvik first connects; runs as root until Plenvik asks it
// to exit or ends.
//
//   com.plenvik424.mac.helper [--config FILE]
// The configuration file defaults to the path fixed at build time.

#include "helper_config.h"
#include "helper_log.h"
#include "zelt_helper.h"

#include "platform/servicemanagement/install_paths.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The one service object, kept for the life of the process.
std::shared_ptr<helper::ZELTHelper> service;

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = platform::servicemanagement::kHelperConfigPath;
  bool explicitConfig = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
      explicitConfig = true;
    } else {
      std::fprintf(stderr, "usage: %s [--config FILE]\n", argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int activated = platform::xpc::takeActivatedSocket();

  std::string error;
  if (!helper::loadConfigFile(configPath, explicitConfig, &error)) {
    helper::logLine(error);
    return 1;
  }

  auto watcher = std::make_shared<helper::TerminationWatcher>();
  service = helper::ZELTHelper::create(helper::HelperConfig::fromSettings(), watcher, [] {
    std::fflush(nullptr);
    // Ends without running destructors: queues and connections may still be busy.
    ::_exit(0);
  });
  if (activated >= 0) service->listener().adoptListeningSocket(activated);
  if (!service->listener().resume(&error)) {
    helper::logLine(error);
    return 1;
  }
  watcher->run();
  return 0;
}

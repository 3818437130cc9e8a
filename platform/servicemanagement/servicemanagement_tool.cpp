// plenvik-helper-service: the helper's on-demand start.
//   plenvik-helper-service units --out DIR [--helper PATH] [--config PATH] [--socket PATH]
//       writes the systemd socket and service units (installed paths by default)
//   plenvik-helper-service spawn --socket PATH -- HELPER [ARGS...]
//       where there is no systemd: holds the socket and starts the helper on first connect

#include "platform/servicemanagement/spawner.h"
#include "platform/servicemanagement/units.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace platform::servicemanagement;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: plenvik-helper-service units --out DIR [...] | spawn --socket PATH -- "
                 "HELPER [ARGS...]\n";
    return 2;
  }
  if (args[0] == "units") {
    UnitPaths paths = installedUnitPaths();
    std::string out;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--out")
        out = args[i + 1];
      else if (args[i] == "--helper")
        paths.helperPath = args[i + 1];
      else if (args[i] == "--config")
        paths.configPath = args[i + 1];
      else if (args[i] == "--socket")
        paths.socketPath = args[i + 1];
    }
    if (out.empty()) return 2;
    std::ofstream(out + "/" + kHelperUnitName + ".socket") << socketUnit(paths);
    std::ofstream(out + "/" + kHelperUnitName + ".service") << serviceUnit(paths);
    return 0;
  }
  if (args[0] == "spawn" && args.size() >= 5 && args[1] == "--socket" && args[3] == "--") {
    std::vector<std::string> command(args.begin() + 4, args.end());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Spawner spawner(args[2], command);
    std::string error;
    if (!spawner.start(&error)) {
      std::cerr << "plenvik-helper-service: " << error << '\n';
      return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  std::cerr << "plenvik-helper-service: unknown command\n";
  return 2;
}

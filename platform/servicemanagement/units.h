#pragma once
// The systemd units that start the installed helper on demand: a socket unit that listens on
// the helper's socket, and a service unit that systemd starts with that socket on the first
// connection. KillMode=process keeps a package installer that the helper started running
// after the helper has ended.

#include <string>

namespace platform::servicemanagement {

struct UnitPaths {
  std::string helperPath;
  std::string configPath;
  std::string socketPath;
};

// The installed paths (install_paths.h).
UnitPaths installedUnitPaths();

// The unit names: "<service>.socket" and "<service>.service".
inline constexpr const char* kHelperUnitName = "com.plenvik424.mac.helper";

std::string socketUnit(const UnitPaths& paths);
std::string serviceUnit(const UnitPaths& paths);

}  // namespace platform::servicemanagement

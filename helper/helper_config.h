#pragma once
// What the helper takes from its configuration: a root-owned JSON file whose path is fixed at
// build time (tests start the helper with --config naming a test file). The tool paths, the
// trusted keys and the core path come from here or from the build, never from the environment
// or from a client.

#include "platform/xpc/xpc.h"
#include "shared/protected_path.h"

#include <cstdint>
#include <string>
#include <vector>

namespace helper {

struct HelperConfig {
  std::string corePath;
  std::string networkTool;
  std::string installerTool;
  std::string dnsSnapshotPath;
  std::string stagingDirectory;
  std::string tunnelResolver;
  std::string clientIdentifier;
  std::string team;
  std::vector<std::string> trustedKeys;
  std::vector<std::string> updateKeys;
  std::string packageIdentifier;  // what update packages are signed as
  std::uint64_t maxPackageBytes = 0;
  std::string installedVersion;
  platform::xpc::Options xpc;

  // From the process settings (platform::Settings), over the built-in defaults.
  static HelperConfig fromSettings();
};

// Loads the configuration file into the process settings. It must be a regular file owned by
// the user the helper runs as (root) that nobody else may write, in a folder nobody else may
// write. A missing file at the built-in path leaves the built-in defaults.
bool loadConfigFile(const std::string& path, bool mustExist, std::string* error);

using plenvik::isProtectedPath;

}  // namespace helper

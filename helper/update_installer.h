#pragma once
// Installs an update package as root. The package is opened without following links, copied
// into the helper's own staging folder, and its detached signature is checked on the copy
// with the update key; only the copy is handed to the installer tool, which runs in a session
// of its own so that it outlives the helper. The application that asked is ended through the
// pidfd of its validated connection, never by a process id.

#include "platform/codesign/peer.h"
#include "shared/helper_protocol.h"

#include <optional>
#include <string>
#include <vector>

namespace helper {

struct UpdateInstallerConfig {
  std::string installerTool;
  std::string stagingDirectory;
  std::string identifier;
  std::string team;
  std::vector<std::string> updateKeys;
};

class UpdateInstaller {
 public:
  explicit UpdateInstaller(UpdateInstallerConfig config) : config_(std::move(config)) {}

  // `caller` is the validated peer of the connection the request came on.
  std::optional<shared::HelperError> install(const std::string& path, std::int32_t processID,
                                             const platform::codesign::PeerProcess* caller);

  static constexpr std::int64_t kSignatureRefused = 4;

 private:
  UpdateInstallerConfig config_;
};

}  // namespace helper

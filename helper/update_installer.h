#pragma once
// Installs an update package as root. The caller names a path; the helper uses it only when it
// names a regular file (no link anywhere on the way) of at most the configured size with its
// signature file beside it, and answers the same error for every path it will not use, so that
// nothing is learnt of files the caller cannot see. Its detached signature must be the update
// key's, under the packages' own identifier, with a version not older than the installed one:
// judged on what the signature file claims before anything is copied, then on the copy in the
// helper's own staging folder, its digest included. Only the
// copy is handed to the installer tool, which runs in a session of its own so that it outlives
// the helper; the copy is removed once the installer ended (or at the next start, when the
// helper ended first). The application that asked is ended through the pidfd of its validated
// connection, never by a process id.

#include "platform/codesign/peer.h"
#include "shared/helper_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct UpdateInstallerConfig {
  std::string installerTool;
  std::string stagingDirectory;
  std::string identifier;  // the packages' signing identifier
  std::string team;
  std::vector<std::string> updateKeys;
  std::uint64_t maxPackageBytes = 1ull << 30;
  std::string installedVersion;  // the version installed with the helper
};

class UpdateInstaller {
 public:
  explicit UpdateInstaller(UpdateInstallerConfig config) : config_(std::move(config)) {}

  // `caller` is the validated peer of the connection the request came on.
  std::optional<shared::HelperError> install(const std::string& path, std::int32_t processID,
                                             const platform::codesign::PeerProcess* caller);

  // Removes staged copies whose installer no longer runs (the helper ended during an install).
  void removeLeftovers() const;

  // The newer of the configured version and the last one installed here.
  std::string installedVersion() const;

  static constexpr std::int64_t kSignatureRefused = 4;
  static constexpr std::int64_t kOlderThanInstalled = 5;

 private:
  UpdateInstallerConfig config_;
};

// Dotted versions compared part by part as numbers ("1.10" is newer than "1.9"): <0, 0, >0.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace helper

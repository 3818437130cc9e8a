#pragma once
// Installing the privileged helper with the user's authorisation (the Linux form of the
// system's privileged-helper installer). `pkexec` asks for an administrator's approval and runs
// the fixed install tool as root. The tool takes nothing from its caller: what it installs and
// where are fixed when it is built. It opens the helper that the application carries without
// following links, checks the signature of a copy that only root can change, and moves that
// copy into place in one step, with its units, then starts the helper's socket.
//
// The installation runs synchronously and blocks its caller while the authorisation dialog is
// shown.

#include <chrono>
#include <string>

namespace platform::servicemanagement {

// The install tool's own exit codes (pkexec itself uses 126 for a dismissed dialog and 127 for
// a refusal or an error).
enum InstallToolExit : int {
  kToolInstalled = 0,
  kToolConfigurationError = 2,
  kToolSourceUnusable = 3,
  kToolSignatureRefused = 4,
  kToolInstallFailed = 5,
  kToolActivationFailed = 6,
};

struct InstallerConfig {
  std::string pkexecPath = "/usr/bin/pkexec";
  std::string installToolPath = "/usr/libexec/plenvik/plenvik-install-helper";
  // How long the authorisation and the installation may take together.
  std::chrono::seconds timeout{600};
};

enum class InstallOutcome {
  Installed,
  AuthorizationUnavailable,  // no authorisation agent could be started
  AuthorizationRefused,      // the user dismissed the dialog or was not authorised
  InstallFailed,             // the install tool ran and failed
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::InstallFailed;
  std::string detail;  // what the tool said last, for InstallFailed
};

InstallResult installPrivilegedHelper(const InstallerConfig& config);

}  // namespace platform::servicemanagement

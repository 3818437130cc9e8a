/*
 * Runs the install tool through pkexec, waits for it to end and turns the result into an outcome
 * with a line of detail. A failed launch and a timeout are ruled out before the exit status is
 * read.
 */
#include "installer.h"

#include "platform/process/process.h"

#include <sstream>

namespace platform::servicemanagement {

namespace {

std::string lastLine(const std::string& output) {
  std::istringstream in(output);
  std::string line, last;
  // Blank lines are passed over, so "refused\n\n" gives "refused"; output without any text gives
  // an empty string.
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

}  // namespace

InstallResult installPrivilegedHelper(const InstallerConfig& config) {
  // The tool gets no arguments: nothing the caller says can change what it installs.
  const auto r =
      process::run(config.pkexecPath, {config.installToolPath}, config.timeout, 64 << 10);
  if (r.launchError != 0) return {InstallOutcome::AuthorizationUnavailable, {}};
  if (r.timedOut) return {InstallOutcome::AuthorizationRefused, {}};
  switch (r.exitStatus) {
    case kToolInstalled:
      return {InstallOutcome::Installed, {}};
    case 126:
    case 127:
      return {InstallOutcome::AuthorizationRefused, lastLine(r.output)};
    default: {
      std::string detail = lastLine(r.output);
      // A tool that printed nothing still leaves something to show, such as "the install tool
      // ended with status 5".
      if (detail.empty())
        detail = "the install tool ended with status " + std::to_string(r.exitStatus);
      return {InstallOutcome::InstallFailed, detail};
    }
  }
}

}  // namespace platform::servicemanagement

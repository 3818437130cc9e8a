#include "update_installer.h"

#include "helper_log.h"
#include "platform/codesign/signature.h"
#include "platform/codesign/staged_copy.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace helper {

namespace {

using platform::codesign::openNoLinks;
using platform::codesign::randomName;
using platform::codesign::stage;
using platform::codesign::StagedFile;
using shared::HelperError;

HelperError helperError(std::int64_t code, const std::string& text) {
  return HelperError{shared::kHelperErrorDomain, code, {{"Error", text}}};
}

HelperError posixError(int e) {
  return HelperError{"NSPOSIXErrorDomain", e, {{"Error", std::strerror(e)}}};
}

bool prepareStaging(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (::mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

std::optional<HelperError> UpdateInstaller::install(const std::string& path, std::int32_t processID,
                                                    const platform::codesign::PeerProcess* caller) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return helperError(1, "Installer path does not exist.");
  const int fd = openNoLinks(path);
  if (fd < 0) return helperError(1, "Unable to open the file at " + path + ".");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return helperError(1, "Unable to open the file at " + path + ".");

  char magic[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = ::pread(fd, magic + got, static_cast<std::size_t>(4 - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got != 4 || std::memcmp(magic, "xar!", 4) != 0)
    return helperError(2, "Installer file is not a valid .pkg file.");

  // The copy that is checked is the copy that is installed: nobody but root can change it.
  const std::string signatureRefused = "Installer package signature is not valid.";
  if (!prepareStaging(config_.stagingDirectory)) {
    logLine("update: the staging folder " + config_.stagingDirectory + " cannot be used");
    return helperError(1, "Unable to open the file at " + path + ".");
  }
  const std::string base = config_.stagingDirectory + "/update-" + randomName();
  StagedFile package, signature;
  if (!stage(fd, base + ".pkg", package))
    return helperError(1, "Unable to open the file at " + path + ".");
  const int sigFd = openNoLinks(platform::codesign::signaturePathFor(path));
  if (sigFd < 0) return helperError(kSignatureRefused, signatureRefused);
  const bool sigStaged =
      stage(sigFd, platform::codesign::signaturePathFor(package.path), signature);
  ::close(sigFd);
  if (!sigStaged) return helperError(kSignatureRefused, signatureRefused);

  platform::codesign::Requirement requirement;
  std::string error;
  if (!platform::codesign::createRequirement(
          platform::codesign::requirementText(config_.identifier, config_.team), config_.updateKeys,
          requirement, &error)) {
    logLine("update: " + error);
    return helperError(kSignatureRefused, signatureRefused);
  }
  const auto check =
      platform::codesign::checkFile(package.fd, signature.path, requirement, nullptr);
  if (!check.ok()) {
    logLine("update: the package is refused: " + check.text);
    return helperError(kSignatureRefused, signatureRefused);
  }

  platform::process::Child installer;
  if (const int e = platform::process::spawnDetached(
          config_.installerTool, {"-pkg", package.path, "-target", "/"}, installer);
      e != 0)
    return posixError(e);

  // Only the caller itself is ended, through the pidfd of its connection.
  if (caller && processID > 1 && processID == caller->pid) {
    const int e = caller->sendSignal(SIGKILL);
    if (e != 0 && e != ESRCH) {
      // The installer goes on with the staged copy; it is removed once it has ended.
      installer.wait();
      return posixError(e);
    }
  }

  const int status = installer.wait();
  if (status != 0)
    return helperError(3, "Installer process failed with status " + std::to_string(status) + ".");
  return std::nullopt;
}

}  // namespace helper

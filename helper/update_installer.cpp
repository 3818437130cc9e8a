#include "update_installer.h"

#include "helper_log.h"
#include "platform/codesign/signature.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace helper {

namespace {

using shared::HelperError;

HelperError helperError(std::int64_t code, const std::string& text) {
  return HelperError{shared::kHelperErrorDomain, code, {{"Error", text}}};
}

HelperError posixError(int e) { return HelperError{"NSPOSIXErrorDomain", e, {{"Error", std::strerror(e)}}}; }

// Opens a file for reading without following a link anywhere on its path.
int openNoLinks(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

bool copyFd(int from, int to) {
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return ::fsync(to) == 0;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    offset += n;
  }
}

std::string randomName() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(digits[rd() & 15]);
  return out;
}

bool prepareStaging(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (::mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// A staged copy that is removed when it goes out of scope.
struct StagedFile {
  std::string path;
  int fd = -1;
  ~StagedFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool stage(int from, const std::string& path, StagedFile& staged) {
  staged.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (staged.fd < 0) return false;
  staged.path = path;
  return copyFd(from, staged.fd);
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return helperError(1, "Unable to open the file at " + path + ".");

  char magic[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = ::pread(fd, magic + got, static_cast<std::size_t>(4 - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got != 4 || std::memcmp(magic, "xar!", 4) != 0) return helperError(2, "Installer file is not a valid .pkg file.");

  // The copy that is checked is the copy that is installed: nobody but root can change it.
  const std::string signatureRefused = "Installer package signature is not valid.";
  if (!prepareStaging(config_.stagingDirectory)) {
    logLine("update: the staging folder " + config_.stagingDirectory + " cannot be used");
    return helperError(1, "Unable to open the file at " + path + ".");
  }
  const std::string base = config_.stagingDirectory + "/update-" + randomName();
  StagedFile package, signature;
  if (!stage(fd, base + ".pkg", package)) return helperError(1, "Unable to open the file at " + path + ".");
  const int sigFd = openNoLinks(platform::codesign::signaturePathFor(path));
  if (sigFd < 0) return helperError(kSignatureRefused, signatureRefused);
  const bool sigStaged = stage(sigFd, platform::codesign::signaturePathFor(package.path), signature);
  ::close(sigFd);
  if (!sigStaged) return helperError(kSignatureRefused, signatureRefused);

  platform::codesign::Requirement requirement;
  std::string error;
  if (!platform::codesign::createRequirement(platform::codesign::requirementText(config_.identifier, config_.team),
                                             config_.updateKeys, requirement, &error)) {
    logLine("update: " + error);
    return helperError(kSignatureRefused, signatureRefused);
  }
  const auto check = platform::codesign::checkFile(package.fd, signature.path, requirement, nullptr);
  if (!check.ok()) {
    logLine("update: the package is refused: " + check.text);
    return helperError(kSignatureRefused, signatureRefused);
  }

  platform::process::Child installer;
  if (const int e = platform::process::spawnDetached(config_.installerTool, {"-pkg", package.path, "-target", "/"},
                                                     installer);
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
  if (status != 0) return helperError(3, "Installer process failed with status " + std::to_string(status) + ".");
  return std::nullopt;
}

}  // namespace helper

#include "update_installer.h"

#include "helper_log.h"
#include "platform/codesign/signature.h"
#include "platform/codesign/staged_copy.h"
#include "platform/codesign/unique_fd.h"
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace helper {

namespace {

using platform::UniqueFd;
using platform::codesign::openNoLinks;
using platform::codesign::randomName;
using platform::codesign::signaturePathFor;
using platform::codesign::stage;
using platform::codesign::StagedFile;
using shared::HelperError;

constexpr const char* kInstalledVersionFile = "installed-version";
constexpr const char* kInstallerSuffix = ".installer";

HelperError helperError(std::int64_t code, const std::string& text) {
  return HelperError{shared::kHelperErrorDomain, code, {{"Error", text}}};
}

HelperError posixError(int e) {
  return HelperError{"NSPOSIXErrorDomain", e, {{"Error", std::strerror(e)}}};
}

// The file itself, not opened for reading: no link anywhere on its path, no device or pipe
// touched (-1 with errno).
int openPathNoLinks(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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

std::vector<long> versionParts(const std::string& v) {
  std::vector<long> parts;
  std::stringstream in(v);
  std::string part;
  while (std::getline(in, part, '.')) parts.push_back(std::strtol(part.c_str(), nullptr, 10));
  return parts;
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
  auto x = versionParts(a), y = versionParts(b);
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

std::string UpdateInstaller::installedVersion() const {
  std::ifstream in(config_.stagingDirectory + "/" + kInstalledVersionFile);
  std::string recorded;
  std::getline(in, recorded);
  return !recorded.empty() && compareVersions(recorded, config_.installedVersion) > 0
             ? recorded
             : config_.installedVersion;
}

void UpdateInstaller::removeLeftovers() const {
  DIR* dir = ::opendir(config_.stagingDirectory.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  // A copy stays only while the installer its note names still runs.
  std::vector<std::string> live;
  for (const std::string& name : names) {
    const auto at = name.rfind(kInstallerSuffix);
    if (at == std::string::npos || at + std::strlen(kInstallerSuffix) != name.size()) continue;
    std::ifstream note(config_.stagingDirectory + "/" + name);
    long pid = 0;
    std::uint64_t started = 0;
    if (note >> pid >> started && pid > 0 &&
        platform::codesign::processStartTicks(static_cast<pid_t>(pid)) == started)
      live.push_back(name.substr(0, at));
  }
  for (const std::string& name : names) {
    if (name == "." || name == ".." || name == kInstalledVersionFile) continue;
    bool keep = false;
    for (const std::string& base : live) keep = keep || name.rfind(base, 0) == 0;
    if (!keep) ::unlink((config_.stagingDirectory + "/" + name).c_str());
  }
}

std::optional<HelperError> UpdateInstaller::install(const std::string& path, std::int32_t processID,
                                                    const platform::codesign::PeerProcess* caller) {
  // One answer for every path that is not used: it tells nothing of what is there.
  const HelperError unusable = helperError(1, "Unable to open the file at " + path + ".");
  UniqueFd file(openPathNoLinks(path));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unusable;
  if (static_cast<std::uint64_t>(st.st_size) > config_.maxPackageBytes) {
    logLine("update: the package is larger than " + std::to_string(config_.maxPackageBytes) +
            " bytes");
    return unusable;
  }
  struct stat sigSt {};
  UniqueFd sigFile(openPathNoLinks(signaturePathFor(path)));
  if (!sigFile || ::fstat(sigFile.get(), &sigSt) != 0 || !S_ISREG(sigSt.st_mode) ||
      sigSt.st_size > static_cast<off_t>(platform::codesign::kMaxSignatureBytes))
    return unusable;
  // Opened for reading through the very file that was checked.
  UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat again {};
  if (!fd || ::fstat(fd.get(), &again) != 0 || again.st_ino != st.st_ino ||
      again.st_dev != st.st_dev)
    return unusable;

  char magic[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = ::pread(fd.get(), magic + got, static_cast<std::size_t>(4 - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got != 4 || std::memcmp(magic, "xar!", 4) != 0)
    return helperError(2, "Installer file is not a valid .pkg file.");

  const std::string signatureRefused = "Installer package signature is not valid.";
  platform::codesign::Requirement requirement;
  std::string error;
  if (!platform::codesign::createRequirement(
          platform::codesign::requirementText(config_.identifier, config_.team), config_.updateKeys,
          requirement, &error)) {
    logLine("update: " + error);
    return helperError(kSignatureRefused, signatureRefused);
  }
  // What the signature beside the package claims is judged before anything is copied: only a
  // package signed as one, of a version not older than the installed one, is copied at all (a
  // file of a gigabyte with any small .sig beside it made root write all of it first). The
  // copy is checked again, its digest included.
  platform::codesign::SignatureRecord claimed;
  bool missing = false;
  if (!platform::codesign::readSignatureFile(signaturePathFor(path), claimed, missing, &error) ||
      !platform::codesign::signedFor(claimed, requirement)) {
    logLine("update: the package's signature is refused before it is copied");
    return helperError(kSignatureRefused, signatureRefused);
  }
  // The version is signed with the package: an older signed package is not installed again.
  const std::string installed = installedVersion();
  const auto olderThanInstalled = [&](const std::string& version) -> std::optional<HelperError> {
    if (!version.empty() && compareVersions(version, installed) >= 0) return std::nullopt;
    logLine("update: the package's version \"" + version + "\" is older than " + installed);
    return helperError(kOlderThanInstalled,
                       "Installer package is older than the installed version.");
  };
  if (auto older = olderThanInstalled(claimed.version)) return older;

  // The copy that is checked is the copy that is installed: nobody but root can change it.
  if (!prepareStaging(config_.stagingDirectory)) {
    logLine("update: the staging folder " + config_.stagingDirectory + " cannot be used");
    return unusable;
  }
  const std::string base = config_.stagingDirectory + "/update-" + randomName();
  StagedFile package, signature, note;
  if (!stage(fd.get(), base + ".pkg", package, config_.maxPackageBytes)) return unusable;
  UniqueFd sigFd(openNoLinks(signaturePathFor(path)));
  if (!sigFd || !stage(sigFd.get(), signaturePathFor(package.path), signature,
                       platform::codesign::kMaxSignatureBytes))
    return helperError(kSignatureRefused, signatureRefused);

  const auto check =
      platform::codesign::checkFile(package.fd, signature.path, requirement, nullptr);
  if (!check.ok()) {
    logLine("update: the package is refused: " + check.text);
    return helperError(kSignatureRefused, signatureRefused);
  }
  if (auto older = olderThanInstalled(check.version)) return older;

  platform::process::Child installer;
  if (const int e = platform::process::spawnDetached(
          config_.installerTool, {"-pkg", package.path, "-target", "/"}, installer);
      e != 0)
    return posixError(e);
  // Which installer the copy belongs to, should the helper end before it does.
  note.path = package.path + kInstallerSuffix;
  std::ofstream(note.path) << installer.pid() << ' '
                           << platform::codesign::processStartTicks(installer.pid()) << '\n';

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
  std::ofstream(config_.stagingDirectory + "/" + kInstalledVersionFile) << check.version << '\n';
  return std::nullopt;
}

}  // namespace helper

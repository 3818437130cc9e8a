#include "running_code.h"

#include "signature.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace platform::codesign {

namespace {

// Reads a /proc file whole, at most `limit` bytes. False when it cannot be read or is larger.
bool readProcFile(const std::string& path, std::size_t limit, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

bool tracerOf(const std::string& status, long& tracer) {
  const auto at = status.find("\nTracerPid:");
  if (at == std::string::npos) return false;
  tracer = std::strtol(status.c_str() + at + 11, nullptr, 10);
  return true;
}

// One line of /proc/<pid>/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::string range, perms, device, path;
  unsigned long inode = 0;
};

bool parseMapping(const std::string& line, Mapping& m) {
  std::istringstream in(line);
  std::string offset;
  if (!(in >> m.range >> m.perms >> offset >> m.device >> m.inode)) return false;
  std::getline(in, m.path);
  const auto first = m.path.find_first_not_of(' ');
  m.path = first == std::string::npos ? std::string() : m.path.substr(first);
  return true;
}

// The device of the kernel's internal mount of in-memory files (memfd_create), where nothing
// is ever linked into a folder.
dev_t inMemoryFileDevice() {
  static const dev_t device = [] {
    UniqueFd fd(static_cast<int>(::memfd_create("plenvik-probe", MFD_CLOEXEC)));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
  }();
  return device;
}

enum class Mapped { Checked, InMemory, Unknown };

// The file behind an executable mapping: through map_files (the mapped file itself, which
// needs privilege), else by its path, which must still name the mapped inode. Code the
// process made in memory (a JIT's memfd, never linked anywhere) counts as anonymous memory.
Mapped mappedFile(pid_t pid, const Mapping& m, struct stat& st) {
  const std::string link = "/proc/" + std::to_string(pid) + "/map_files/" + m.range;
  UniqueFd fd(::open(link.c_str(), O_PATH | O_CLOEXEC));
  if (fd) {
    if (::fstat(fd.get(), &st) != 0) return Mapped::Unknown;
    return st.st_dev == inMemoryFileDevice() && st.st_nlink == 0 ? Mapped::InMemory
                                                                 : Mapped::Checked;
  }
  if (errno != EPERM && errno != EACCES) return Mapped::Unknown;
  // Without privilege (a helper run by the user, who has no more rights than its peers) the
  // kernel's name of an in-memory file is taken at its word.
  if (m.path.rfind("/memfd:", 0) == 0) return Mapped::InMemory;
  return ::stat(m.path.c_str(), &st) == 0 && st.st_ino == m.inode ? Mapped::Checked
                                                                  : Mapped::Unknown;
}

}  // namespace

bool RunningCodeCheck::check(const PeerProcess& peer, bool environment, std::string* why) {
  const auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  const std::string proc = "/proc/" + std::to_string(peer.pid);
  std::string status;
  long tracer = -1;
  if (!readProcFile(proc + "/status", 1 << 16, status) || !tracerOf(status, tracer))
    return fail("the process cannot be examined");
  if (tracer != 0) return fail("the process is traced");

  if (environment) {
    std::string env;
    if (!readProcFile(proc + "/environ", 1 << 20, env))
      return fail("the environment of the process cannot be read");
    std::size_t start = 0;
    while (start < env.size()) {
      auto end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      const std::string_view entry(env.data() + start, end - start);
      for (const char* name : kCodeLoadingVariables) {
        const std::size_t n = std::strlen(name);
        if (entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=')
          return fail(std::string("the process was started with ") + name);
      }
      start = end + 1;
    }
  }

  struct stat st {};
  if (::stat((proc + "/exe").c_str(), &st) != 0) return fail("the process is gone");
  if (!isProtectedFile(st)) return fail("its executable may be changed by others");

  std::string maps;
  if (!readProcFile(proc + "/maps", 16 << 20, maps)) return fail("its mappings cannot be read");
  if (maps != lastMaps_) {
    std::set<std::pair<std::string, unsigned long>> seen;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
      Mapping m;
      if (!parseMapping(line, m)) return fail("its mappings cannot be read");
      // Anonymous code (a JIT) and the kernel's own pages carry no file to check.
      if (m.perms.size() < 3 || m.perms[2] != 'x' || m.path.empty() || m.path[0] != '/') continue;
      if (!seen.insert({m.device, m.inode}).second) continue;
      struct stat mapped {};
      const Mapped kind = mappedFile(peer.pid, m, mapped);
      if (kind == Mapped::InMemory) continue;
      if (kind == Mapped::Unknown) return fail("it runs code that cannot be examined: " + m.path);
      if (!S_ISREG(mapped.st_mode) || !isProtectedFile(mapped))
        return fail("it runs code that may be changed by others: " + m.path);
    }
  }
  // The pidfd still naming a live process proves the files read were that process's.
  if (!peer.alive()) return fail("the process is gone");
  lastMaps_ = std::move(maps);
  return true;
}

}  // namespace platform::codesign

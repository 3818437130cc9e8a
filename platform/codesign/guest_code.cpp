#include "guest_code.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::codesign {

bool copyGuestCode(const PeerProcess& peer, GuestCode& code, std::string* error) {
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  UniqueFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (error)
      *error = std::string("cannot open the executable of the process: ") + std::strerror(errno);
    return false;
  }
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  // The pidfd still naming a live process proves that /proc/<pid> was that process when the
  // executable was opened, not a later one that got its id.
  if (n <= 0 || !peer.alive()) {
    if (error) *error = "the process is gone";
    return false;
  }
  code.executable = std::move(fd);
  code.path.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

CheckResult checkGuestValidity(const GuestCode& code, const Requirement& requirement,
                               DigestCache* cache) {
  return checkFile(code.executable.get(), signaturePathFor(code.path), requirement, cache);
}

}  // namespace platform::codesign

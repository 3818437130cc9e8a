/*
 * Opens a file without following links and copies it, within a size limit, into a new file that
 * StagedFile owns. stage creates the target and fills it through copyFd. Unless keep is called,
 * the destructor removes the copy.
 */
#include "staged_copy.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace platform::codesign {

int openNoLinks(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only a kernel without openat2 leads to the fallback; a refusal such as ELOOP is returned as it
  // is.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

bool copyFd(int from, int to, std::uint64_t maxBytes) {
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    if (static_cast<std::uint64_t>(offset) > maxBytes) return false;
    // One byte more than is left tells a file that is too large.
    const std::uint64_t left = maxBytes - static_cast<std::uint64_t>(offset);
    // With a limit of 10 and 10 bytes copied, one byte is still asked for: end of file means
    // success.
    const std::size_t want =
        left >= sizeof buffer ? sizeof buffer : static_cast<std::size_t>(left + 1);
    const ssize_t n = ::pread(from, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return ::fsync(to) == 0;
    ssize_t done = 0;
    // write may take fewer bytes than it is given.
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

StagedFile::~StagedFile() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

bool stage(int from, const std::string& path, StagedFile& staged, std::uint64_t maxBytes) {
  staged.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (staged.fd < 0) return false;
  // Set only once O_EXCL has created the file, so the destructor cannot remove one that already
  // existed.
  staged.path = path;
  return copyFd(from, staged.fd, maxBytes);
}

}  // namespace platform::codesign

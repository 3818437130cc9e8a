/*
 * Resolves a path, then walks from the file up to "/", checking owner and mode at each step and
 * stopping at the first entry that fails.
 */
#include "protected_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace plenvik {

namespace {

// Mode 0755 passes; 0775 fails on the group write bit.
bool ownedSafely(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

}  // namespace

bool isProtectedPath(const std::string& path, std::string* resolved, std::string* why) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) {
    if (why) *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::string current = real;
  if (resolved) *resolved = current;
  struct stat st {};
  bool childSafe = false;
  for (;;) {
    if (::lstat(current.c_str(), &st) != 0) {
      if (why) *why = current + ": " + std::strerror(errno);
      return false;
    }
    // Lets a root-owned 1777 folder pass above an accepted entry. The path itself gets no such
    // exception, as childSafe starts false.
    const bool stickyOverSafeChild =
        (st.st_mode & S_ISVTX) && childSafe && (st.st_uid == 0 || st.st_uid == geteuid());
    if (!ownedSafely(st) && !stickyOverSafeChild) {
      if (why) *why = current + " may be changed by others";
      return false;
    }
    childSafe = true;
    if (current == "/") return true;
    const auto slash = current.rfind('/');
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
}

}  // namespace plenvik

#pragma once
// Copies of files that root checks before it uses them: the original is opened without
// following a link anywhere on its path, then copied into a folder that only root can change,
// so that the copy that is checked is the copy that is used.

#include <cstdint>
#include <string>

namespace platform::codesign {

// Opens a file for reading without following a link anywhere on its path (-1 with errno).
int openNoLinks(const std::string& path);

// Copies everything readable from `from` (from offset 0) to `to` and syncs it; false (having
// copied at most `maxBytes`) when there is more than `maxBytes`.
bool copyFd(int from, int to, std::uint64_t maxBytes = UINT64_MAX);

// Sixteen random hexadecimal digits for the name of a staged file.
std::string randomName();

// A staged copy, removed when it goes out of scope unless it was kept.
struct StagedFile {
  std::string path;
  int fd = -1;
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  // The file stays (it was moved into place).
  void keep() { path.clear(); }
};

// Creates `path` (it must not exist, 0600) and copies `from` into it, at most `maxBytes`.
bool stage(int from, const std::string& path, StagedFile& staged,
           std::uint64_t maxBytes = UINT64_MAX);

}  // namespace platform::codesign

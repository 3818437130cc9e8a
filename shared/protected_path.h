#pragma once
// Whether a file is one that only root can change: used before root reads a configuration
// (the helper's, the tunnel core's) or loads a library. No Qt, so that the helper and the core
// link the same code.

#include <string>

namespace plenvik {

// True when `path` and every folder above it can be changed only by root (or by the user the
// process runs as): owned by them and not writable by group or others, except a sticky folder
// whose entry below is theirs. Links are resolved first; `resolved` gets the real path.
bool isProtectedPath(const std::string& path, std::string* resolved, std::string* why);

}  // namespace plenvik

#pragma once
// The code a peer process runs: its executable, opened through /proc/<pid>/exe (the very file
// the process was started from, even if the path now names another file), and the path the
// kernel reports for it, beside which its detached signature lives.

#include "platform/codesign/peer.h"
#include "platform/codesign/signature.h"

#include <string>

namespace platform::codesign {

struct GuestCode {
  UniqueFd executable;
  std::string path;
};

bool copyGuestCode(const PeerProcess& peer, GuestCode& code, std::string* error);

// Checks a running peer against the requirement.
CheckResult checkGuestValidity(const GuestCode& code, const Requirement& requirement,
                               DigestCache* cache);

}  // namespace platform::codesign

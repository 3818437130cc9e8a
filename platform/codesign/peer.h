#pragma once
// The process at the other end of a Unix-domain socket, as the kernel names it: its
// credentials (SO_PEERCRED) and a pidfd that keeps naming that very process even when its id
// is reused later (SO_PEERPIDFD; on kernels without it, pidfd_open with a check that the
// process started before the connection did).

#include "platform/codesign/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::codesign {

struct PeerProcess {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::shared_ptr<UniqueFd> pidfd;  // shared: the caller's record and the termination watch hold it

  // True while the process named by the pidfd still runs.
  bool alive() const;
  // Sends a signal through the pidfd (never through the pid). Returns 0 or errno.
  int sendSignal(int signal) const;
};

// The peer of a connected socket. `connectedAtTicks` is the connection's time on the boot
// clock in clock ticks (bootTicksNow() when it was accepted); used only on the fallback path.
bool peerOf(int socketFd, std::uint64_t connectedAtTicks, PeerProcess& peer, std::string* error);

// The boot clock in clock ticks (the unit of a process's start time in /proc/<pid>/stat).
std::uint64_t bootTicksNow();
// The start time of a process in clock ticks since boot, 0 when unknown.
std::uint64_t processStartTicks(pid_t pid);

// Forces the fallback path (tests of kernels without SO_PEERPIDFD).
void setPeerPidfdDisabledForTesting(bool disabled);

}  // namespace platform::codesign

#pragma once
// pidfd calls through the system call itself: Debian 12's <sys/pidfd.h> declares them
// without C linkage, so they do not link from C++.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

inline int pidfdOpen(pid_t pid, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace platform

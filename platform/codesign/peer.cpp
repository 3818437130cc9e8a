#include "peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include "platform/process/pidfd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Debian 12's headers predate it (Linux 6.5).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::codesign {

namespace {
std::atomic<bool> peerPidfdDisabled{false};

std::string errnoText(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e);
}
}  // namespace

void setPeerPidfdDisabledForTesting(bool disabled) { peerPidfdDisabled = disabled; }

bool PeerProcess::alive() const {
  return pidfd && *pidfd && platform::pidfdSendSignal(pidfd->get(), 0) == 0;
}

int PeerProcess::sendSignal(int signal) const {
  if (!pidfd || !*pidfd) return EBADF;
  return platform::pidfdSendSignal(pidfd->get(), signal) == 0 ? 0 : errno;
}

std::uint64_t bootTicksNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(ts.tv_sec) * hz +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1000000000L / hz);
}

std::uint64_t processStartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name (field 2) is in parentheses and may hold spaces; count from its end.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields 3.. follow; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  std::uint64_t start = 0;
  rest >> start;
  return start;
}

bool peerOf(int socketFd, std::uint64_t connectedAtTicks, PeerProcess& peer, std::string* error) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    if (error) *error = errnoText("SO_PEERCRED", errno ? errno : ESRCH);
    return false;
  }
  int pidfd = -1;
  if (!peerPidfdDisabled) {
    len = sizeof pidfd;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
  }
  if (pidfd < 0) {
    // Older kernel: open a pidfd by the id, then make sure it names the process that
    // connected and not a newer one that got its id: a process that started after the
    // connection cannot be the peer. The start time is read while the pidfd still names a
    // live process, so that the stat file read belongs to it.
    pidfd = platform::pidfdOpen(cred.pid);
    if (pidfd < 0) {
      if (error) *error = errnoText("pidfd_open", errno);
      return false;
    }
    const std::uint64_t started = processStartTicks(cred.pid);
    if (platform::pidfdSendSignal(pidfd, 0) != 0 || started == 0 || started > connectedAtTicks) {
      close(pidfd);
      if (error) *error = "the peer process is gone";
      return false;
    }
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pidfd = std::make_shared<UniqueFd>(pidfd);
  return true;
}

}  // namespace platform::codesign

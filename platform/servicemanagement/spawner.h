#pragma once
// On-demand start without systemd: the spawner holds the service's listening socket and, when
// a client connects while no helper runs, starts the helper with that socket handed over as
// systemd would (descriptor 3, LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES). When the helper ends,
// the next connection starts it again. Connections made meanwhile wait in the backlog.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::servicemanagement {

class Spawner {
 public:
  // `command` is the helper's path followed by its arguments.
  Spawner(std::string socketPath, std::vector<std::string> command);
  ~Spawner();  // stops watching and waits for a running helper to end
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Makes the socket folder (root's, 0755, when run as root), binds the socket and starts
  // watching it.
  bool start(std::string* error);
  // The running helper's process id, or -1.
  pid_t helperPid() const;
  int launches() const { return launches_.load(); }

 private:
  void run();

  const std::string socketPath_;
  const std::vector<std::string> command_;
  int listenFd_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<pid_t> helper_{-1};
  std::atomic<int> launches_{0};
  std::thread thread_;
};

}  // namespace platform::servicemanagement

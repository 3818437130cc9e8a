/*
 * Listens on a Unix socket and forks the helper when a connection is waiting, without accepting
 * that connection itself. start() binds the socket and launches one thread in run(), which
 * alternates between polling the socket and waiting for the child it started, so one helper runs
 * at a time. The destructor sets stopping_, wakes the thread through an eventfd and joins it
 * before closing the descriptors it polls.
 */
#include "spawner.h"

#include "platform/process/pidfd.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::servicemanagement {

namespace {

bool makeFolder(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    if (error) *error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  // mkdir's mode is cut by the umask, and a folder that already existed keeps its old owner and
  // mode, so root sets both again.
  if (geteuid() == 0 && (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0755) != 0)) {
    if (error) *error = "cannot give " + dir + " to root";
    return false;
  }
  return true;
}

}  // namespace

Spawner::Spawner(std::string socketPath, std::vector<std::string> command)
    : socketPath_(std::move(socketPath)), command_(std::move(command)) {}

Spawner::~Spawner() {
  // Set before the eventfd is written, so that the thread finds the flag once the write has woken
  // it.
  stopping_ = true;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (wake_ >= 0) ::close(wake_);
}

pid_t Spawner::helperPid() const { return helper_.load(); }

bool Spawner::start(std::string* error) {
  const auto slash = socketPath_.rfind('/');
  if (slash == std::string::npos || !makeFolder(socketPath_.substr(0, slash), error)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below includes the ending NUL, so a path may fill at most one byte less than
  // sun_path.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    if (error) *error = "the socket path is too long";
    return false;
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  ::unlink(socketPath_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socketPath_.c_str(), 0666) != 0 || ::listen(listenFd_, 128) != 0) {
    if (error) *error = "cannot listen at " + socketPath_ + ": " + std::strerror(errno);
    return false;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return true;
}

void Spawner::run() {
  // Everything the child needs is prepared before fork: after fork only async-signal-safe
  // calls are made.
  std::vector<std::string> env = process::cleanEnvironment();
  env.push_back("LISTEN_FDS=1");
  env.push_back("LISTEN_FDNAMES=" + command_[0].substr(command_[0].rfind('/') + 1));
  // Ten zeros reserve room for the child to write its pid in place, without allocating. This must
  // stay the last entry, because pidText is found through env.back().
  env.push_back("LISTEN_PID=0000000000");
  std::vector<char*> envp;
  // The pointers are taken after the last push_back, since a growing vector could move the strings
  // they point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* pidText = env.back().data() + std::strlen("LISTEN_PID=");
  std::vector<std::string> argvStorage = command_;
  std::vector<char*> argv;
  for (auto& a : argvStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;

    const pid_t pid = ::fork();
    if (pid == 0) {
      pid_t self = ::getpid();
      char digits[16];
      int n = 0;
      // Digits come out lowest first: pid 4213 is stored as 3, 1, 2, 4, and the loop below turns
      // them round.
      do {
        digits[n++] = static_cast<char>('0' + self % 10);
        self /= 10;
      } while (self > 0);
      for (int i = 0; i < n; ++i) pidText[i] = digits[n - 1 - i];
      pidText[n] = '\0';
      // dup2 onto the same number does nothing and would leave close-on-exec set, so that case
      // clears the flag itself; a real dup2 copy starts without it.
      if (listenFd_ == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(listenFd_, 3) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid < 0) continue;
    helper_ = pid;
    ++launches_;
    const int pidfd = pidfdOpen(pid);
    // While the helper runs it accepts the connections; the spawner only waits for its end.
    for (;;) {
      pollfd w[2] = {{pidfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(w, 2, -1) < 0 && errno == EINTR) continue;
      if (w[0].revents || pidfd < 0) break;
      if (w[1].revents) {
        // Stopping: the helper is waited for, so that no process of ours is left behind.
        std::uint64_t value;
        // Reading resets the eventfd's counter, so that the next poll sleeps until the helper ends
        // instead of returning at once.
        [[maybe_unused]] auto r = ::read(wake_, &value, sizeof value);
        if (stopping_) {
          ::kill(pid, SIGTERM);
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    helper_ = -1;
  }
}

}  // namespace platform::servicemanagement

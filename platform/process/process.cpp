/*
 * Launches programs through one shared spawn step that fixes their environment, descriptors and
 * signal state. One path collects the program's output through a pipe, kills its process group at
 * a time-out and reaps it before returning. The other starts it in a new session and hands back a
 * Child that owns the pidfd and can be waited for once.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/process/pidfd.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::process {

namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit Argv(const std::vector<std::string>& items) : storage(items) {
    // Pointers are taken only after `storage` is complete, since moving a short string would move
    // its characters too. They stay valid as long as this Argv lives and `storage` is unchanged.
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// `path` also becomes argv[0]. A negative outputFd sends output to /dev/null. The result is
// posix_spawn's own error number, not errno.
int spawn(const std::string& path, const std::vector<std::string>& arguments, int outputFd,
          short flags, pid_t* pid) {
  std::vector<std::string> items{path};
  items.insert(items.end(), arguments.begin(), arguments.end());
  Argv argv(items);
  Argv envp(cleanEnvironment());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so this comes last: outputFd, say 5, must be copied to 1
  // and 2 before it is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset, or the child would inherit the
  // caller's choices.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered by the child's pid. It takes effect only with
  // POSIX_SPAWN_SETPGROUP, which run() passes.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.get(), envp.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// si_status is an exit code only after a normal exit; after a kill it is the signal number, so
// SIGKILL gives -1, not 9.
int statusOf(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : -1; }

}  // namespace

const std::vector<std::string>& cleanEnvironment() {
  static const std::vector<std::string> env{
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8"};
  return env;
}

RunResult run(const std::string& path, const std::vector<std::string>& arguments,
              dispatch::Duration timeout, std::size_t outputCap) {
  RunResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.launchError = errno;
    return result;
  }
  pid_t pid = -1;
  const int rc = spawn(path, arguments, pipeFds[1], POSIX_SPAWN_SETPGROUP, &pid);
  // The parent's write end has to go, or the read loop would never see the end of the output.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    result.launchError = rc;
    return result;
  }

  // The child is not reaped before the timer is cancelled, so its process group id cannot be
  // reused while the timer may still kill it.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t timer = dispatch::after(timeout, [pid, timedOut] {
    timedOut->store(true);
    // The negative pid addresses the whole group, so descendants still in it that hold the pipe
    // open end too and the read loop can finish.
    kill(-pid, SIGKILL);
  });

  char buffer[16384];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      // With a cap of 100 and 90 bytes held, a read of 50 appends 10; later reads append nothing
      // but keep the pipe drained.
      const std::size_t room =
          outputCap > result.output.size() ? outputCap - result.output.size() : 0;
      result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);

  siginfo_t info{};
  // WNOWAIT reports the end without reaping; the second waitid reaps once the timer is cancelled.
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  dispatch::clock().cancel(timer);
  while (waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
  }
  result.exitStatus = statusOf(info);
  result.timedOut = timedOut->load();
  return result;
}

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten; the self-check keeps a
    // self-assignment from closing its own.
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, pid_, &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  // Forgets the pid, which the system may now reuse; a second wait() returns -1 at once.
  pid_ = -1;
  return rc == 0 ? statusOf(info) : -1;
}

int spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                  Child& child) {
  pid_t pid = -1;
  const int rc = spawn(path, arguments, -1, POSIX_SPAWN_SETSID, &pid);
  if (rc != 0) return rc;
  // Assigning an empty Child closes any pidfd held from an earlier launch. A failed launch returns
  // before this and leaves `child` untouched.
  child = Child();
  child.pid_ = pid;
  // When no pidfd can be opened this stays -1 and the launch still counts as a success.
  child.pidfd_ = platform::pidfdOpen(pid);
  return 0;
}

}  // namespace platform::process

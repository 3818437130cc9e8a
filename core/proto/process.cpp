/*
 * Forks and runs one program with a prepared argument list and environment, and collects what it
 * prints until its output closes or its time runs out. One pipe carries the input, one the
 * combined output, and a third tells the parent whether the exec worked. A single deadline covers
 * both reading the output and waiting for the exit. The names of passed variables are shared
 * between threads under a mutex.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plenvik::net {

namespace {

std::mutex passedMutex;
std::vector<std::string> passed;

}  // namespace

void setPassedEnvironment(std::vector<std::string> names) {
  std::lock_guard lock(passedMutex);
  passed = std::move(names);
}

// A negative descriptor is ignored. The current flags are read first so that the others are kept.
void closeOnExec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  ProgramResult result;
  if (path.empty()) return result;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into argStore's own strings, so it must not change once they are taken.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is built, never inherited: the session variables of the user the program
  // runs as, and only the passed names of ours.
  std::vector<std::string> envStore;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  bool switchUser = false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char pwBuffer[4096];
  if (!options.runAsUser.empty() && geteuid() == 0) {
    // An unknown user ends the run with `started` false instead of falling back to our own ids.
    if (getpwnam_r(options.runAsUser.c_str(), &pw, pwBuffer, sizeof pwBuffer, &found) != 0 ||
        !found)
      return result;
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    switchUser = true;
  } else if (getpwuid_r(uid, &pw, pwBuffer, sizeof pwBuffer, &found) != 0) {
    found = nullptr;
  }
  if (found) {
    envStore.push_back(std::string("HOME=") + pw.pw_dir);
    envStore.push_back(std::string("USER=") + pw.pw_name);
  }
  envStore.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(uid) +
                     "/bus");
  envStore.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid));
  envStore.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  {
    std::lock_guard lock(passedMutex);
    // A name that is not set in our environment is left out, not passed as empty.
    for (const std::string& name : passed)
      if (const char* value = std::getenv(name.c_str())) envStore.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  int ready[2];  // closed by a successful exec; carries errno when it fails
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    return result;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    close(ready[0]);
    close(ready[1]);
    return result;
  }
  if (pid == 0) {
    // In a process group of its own, the program and the children that stay in the group can be
    // killed together.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Nothing else of ours reaches the program (the errno pipe is close-on-exec and stays open
    // until the exec).
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) close(fd);
    if (switchUser) {
      // The order matters: once setuid has given up root, the groups could no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        int e = errno;
        (void)!write(ready[1], &e, sizeof e);
        _exit(127);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(ready[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with out[1] open the output would never
  // end, and with ready[1] open the read below would not return after a successful exec.
  close(out[1]);
  close(in[0]);
  close(ready[1]);
  int execErr = 0;
  // Waits for the exec: end of file means it worked, a whole int means the child wrote its errno.
  const bool execFailed = read(ready[0], &execErr, sizeof execErr) == sizeof execErr;
  close(ready[0]);
  if (!options.input.empty() && !execFailed) {
    // A program that exits without reading its input then makes the write fail instead of ending
    // us. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], options.input.data(), options.input.size());
  }
  close(in[1]);
  result.started = !execFailed;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // The group first, then the child itself in case it has no group of its own. The loop below
      // reaps it.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read and dropped, so that the program does not block on a full
    // pipe. With a limit of 10000 and 8192 bytes held, a read of 8192 adds 1808.
    if (result.output.size() < options.maxOutput)
      result.output.append(
          buf, std::min<std::size_t>(std::size_t(n), options.maxOutput - result.output.size()));
  }
  close(out[0]);
  // The output is closed; the program gets what is left of its time to exit.
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(2000);
  }
  // After a failed exec the child's 127 is not reported: exitCode stays -1, as it does after a
  // signal.
  if (WIFEXITED(status) && result.started) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace plenvik::net

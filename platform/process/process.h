#pragma once
// Process launching for the helper and its tools: an executable path and an argument list,
// never a shell; a fixed, clean environment; no inherited descriptors beyond 0 to 2.

#include "platform/dispatch/dispatch.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

// The environment every child gets: a fixed PATH and a UTF-8 locale, nothing of ours.
const std::vector<std::string>& cleanEnvironment();

struct RunResult {
  int launchError = 0;    // errno of a failed launch; 0 when the program ran
  int exitStatus = -1;    // the exit status, or -1 when it ended by a signal
  bool timedOut = false;  // ended by the time-out
  std::string output;     // standard output and standard error together
};

// Runs one program, reads its combined output while it runs (a large output never blocks
// it), and waits for it. When it still runs after `timeout` on the dispatch clock, its process
// group is killed and whatever it printed so far is returned. Output beyond `outputCap` bytes
// is read and dropped.
RunResult run(const std::string& path, const std::vector<std::string>& arguments,
              dispatch::Duration timeout, std::size_t outputCap = 4 << 20);

// A started child that the caller waits for.
class Child {
 public:
  Child() = default;
  ~Child();  // closes the pidfd; does not wait
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // Waits for the child to end; its exit status, or -1 when a signal ended it.
  int wait();

 private:
  friend int spawnDetached(const std::string&, const std::vector<std::string>&, Child&);
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Starts a program in a session of its own (outside the caller's process group, so that it
// outlives the caller), with standard input, output and error on /dev/null. Returns 0 or the
// errno of the failed launch.
int spawnDetached(const std::string& path, const std::vector<std::string>& arguments, Child& child);

}  // namespace platform::process

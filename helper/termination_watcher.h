#pragma once
// The helper's main run loop: it watches the pidfds of validated callers and reports the end
// of each ("application terminated") with the identifier the caller was signed as.

#include "platform/codesign/unique_fd.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper {

class TerminationWatcher {
 public:
  using Handler = std::function<void(const std::string& identifier)>;

  TerminationWatcher();
  ~TerminationWatcher();

  void setHandler(Handler handler);
  // Watches one process; a process that is watched already is not added again.
  void watch(int pid, std::shared_ptr<platform::UniqueFd> pidfd, std::string identifier);
  // Stops reporting (the observer is removed); the loop keeps running.
  void remove();
  // Runs the loop on the calling thread until stop().
  void run();
  void stop();

 private:
  void wake();

  struct Watch {
    int pid;
    std::shared_ptr<platform::UniqueFd> pidfd;
    std::string identifier;
  };
  std::mutex mutex_;
  std::vector<Watch> watches_;
  Handler handler_;
  bool removed_ = false;
  bool stopping_ = false;
  int wake_ = -1;
};

}  // namespace helper

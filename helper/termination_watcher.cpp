/*
 * Blocks one thread in poll() on an eventfd and the pidfds of the watched processes, and passes
 * the identifier of a process that ended to the handler. Other threads change the shared list and
 * flags under mutex_, then write to the eventfd so that the loop comes round and reads them again.
 */
#include "termination_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace helper {

TerminationWatcher::TerminationWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TerminationWatcher::~TerminationWatcher() {
  if (wake_ >= 0) ::close(wake_);
}

void TerminationWatcher::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void TerminationWatcher::wake() {
  const std::uint64_t one = 1;
  // Writes add up in the eventfd's counter, so several wakes before the loop's next read end in
  // one pass.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void TerminationWatcher::watch(int pid, std::shared_ptr<platform::UniqueFd> pidfd,
                               std::string identifier) {
  {
    std::lock_guard lock(mutex_);
    if (removed_) return;
    for (const Watch& w : watches_)
      if (w.pid == pid) return;
    watches_.push_back({pid, std::move(pidfd), std::move(identifier)});
  }
  wake();
}

void TerminationWatcher::remove() {
  {
    std::lock_guard lock(mutex_);
    removed_ = true;
    watches_.clear();
  }
  wake();
}

void TerminationWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void TerminationWatcher::run() {
  for (;;) {
    std::vector<Watch> current;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // The copied shared_ptrs keep the pidfds open during poll(), even if remove() clears the
      // list meanwhile.
      current = watches_;
    }
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const Watch& w : current) fds.push_back({w.pidfd->get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      std::uint64_t value;
      [[maybe_unused]] auto n = ::read(wake_, &value, sizeof value);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const Watch& ended = current[i - 1];
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        bool stillWatched = false;
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
          // A pidfd stays readable once its process has ended, so without the erase poll() would
          // return at once, again and again.
          if (it->pidfd == ended.pidfd) {
            watches_.erase(it);
            stillWatched = true;
            break;
          }
        }
        if (stillWatched && !removed_) handler = handler_;
      }
      // Called without the mutex, so the handler may itself call watch() or remove().
      if (handler) handler(ended.identifier);
    }
  }
}

}  // namespace helper

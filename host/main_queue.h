#pragma once
// The main queue of Plenvik: the GUI thread's event loop. Channel handlers, field writes of the
// bridges, immediate answers and every time-out run there. Time-outs are timers of the
// dispatch clock (platform/dispatch) whose action is posted to the main queue, so tests run
// them in virtual time; they are never cancelled.

#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <functional>
#include <memory>

namespace host {

using platform::dispatch::Duration;

// Runs `work` on the main queue, queued (never inside the caller's stack).
void onMain(std::function<void()> work);
// Runs `work` on the main queue once `delay` has passed on the dispatch clock.
void afterOnMain(Duration delay, std::function<void()> work);
// True on the main queue's thread.
bool isMainThread();

// The guard of one asynchronous operation, shared by all of its outcomes (the reply, an error
// handler, the time-out). The first outcome that claims it acts; later ones find it set.
class AttemptGuard {
 public:
  AttemptGuard() : set_(std::make_shared<std::atomic<bool>>(false)) {}
  // Tests and sets in one atomic step; true for the first caller only.
  bool claim() const { return !set_->exchange(true); }
  bool isSet() const { return set_->load(); }
  bool operator==(const AttemptGuard& other) const { return set_ == other.set_; }

 private:
  std::shared_ptr<std::atomic<bool>> set_;
};

}  // namespace host

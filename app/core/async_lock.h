#pragma once
// A first-in, first-out lock for coroutines on one event loop. Waiting never blocks the
// thread: a coroutine that finds the lock taken is suspended and resumed, in order of
// request, when the holder releases it.

#include <coroutine>
#include <deque>

namespace app {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) {
        AsyncLock* l = lock_;
        lock_ = nullptr;
        l->unlock();
      }
    }

   private:
    AsyncLock* lock_;
  };

  // co_await lock.acquire() gives a Guard that releases the lock when it goes away.
  auto acquire() {
    struct Awaiter {
      AsyncLock* lock;
      bool await_ready() {
        if (!lock->held_) {
          lock->held_ = true;
          return true;
        }
        return false;
      }
      void await_suspend(std::coroutine_handle<> h) { lock->waiters_.push_back(h); }
      Guard await_resume() { return Guard(lock); }
    };
    return Awaiter{this};
  }

  bool isHeld() const { return held_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  void unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    auto next = waiters_.front();
    waiters_.pop_front();
    next.resume();
  }

  bool held_ = false;
  std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace app

/*
 * Runs timers, timed waits and queued work on standard threads. after() and Semaphore::waitFor()
 * both set their timers on whatever clock() returns, so they follow an installed VirtualClock.
 * Both clocks keep timers in a multimap sorted by due time and run an action with their mutex
 * released, so that it can schedule further timers. Semaphore and SerialQueue share their state
 * through a shared_ptr, which a detached queue thread keeps alive.
 */
#include "dispatch.h"

#include <atomic>
#include <set>

namespace platform::dispatch {

namespace {

// The real clock: one timer thread, started on first use and never destroyed (it may still be
// needed while the process exits).
class RealClock : public Clock {
 public:
  RealClock() : thread_([this] { run(); }) {
    // The id is saved before detach(), after which thread_ no longer reports it; cancel() needs it
    // to recognise the timer thread.
    timerThread_ = thread_.get_id();
    thread_.detach();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t schedule(TimePoint at, std::function<void()> action) override {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    timers_.emplace(at, std::make_pair(id, std::move(action)));
    cv_.notify_all();
    return id;
  }

  void cancel(std::uint64_t id) override {
    std::unique_lock lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first == id) {
        timers_.erase(it);
        return;
      }
    }
    if (std::this_thread::get_id() == timerThread_.load()) return;  // cancelled from its own action
    // The timer is no longer waiting: either it has run, and this returns at once, or run()
    // signals done_ when it ends. Ids start at 1, so 0 means no action is running.
    done_.wait(lock, [&] { return runningId_ != id; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = timers_.begin();
      // A copy: the timer may be cancelled (and erased) while this thread waits.
      const TimePoint due = first->first;
      // The loop starts over after a wake, because an earlier timer may have been added or this
      // one cancelled meanwhile.
      if (due > now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto action = std::move(first->second.second);
      runningId_ = first->second.first;
      timers_.erase(first);
      lock.unlock();
      action();
      lock.lock();
      runningId_ = 0;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::uint64_t nextId_ = 1;
  std::uint64_t runningId_ = 0;
  std::atomic<std::thread::id> timerThread_{};
  std::multimap<TimePoint, std::pair<std::uint64_t, std::function<void()>>> timers_;
  // Declared last, so that the mutex, conditions and timers exist before the thread starts using
  // them.
  std::thread thread_;
};

std::atomic<Clock*> current{nullptr};

Clock& realClock() {
  static Clock* real = new RealClock;  // never destroyed, see above
  return *real;
}

}  // namespace

Clock& clock() {
  Clock* c = current.load();
  return c ? *c : realClock();
}

std::uint64_t after(Duration delay, std::function<void()> action) {
  Clock& c = clock();
  return c.schedule(c.now() + delay, std::move(action));
}

VirtualClock::VirtualClock() : now_(std::chrono::steady_clock::now()) {
  // Clocks nest: the one replaced is remembered and put back on destruction, so they must be
  // destroyed in reverse order of creation.
  previous_ = current.exchange(this);
}

VirtualClock::~VirtualClock() { current.store(previous_); }

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t VirtualClock::schedule(TimePoint at, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  timers_.emplace(at, std::make_pair(id, std::move(action)));
  return id;
}

void VirtualClock::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
  idle_.wait(lock, [&] { return running_ != id; });
}

void VirtualClock::advance(Duration step) {
  std::unique_lock lock(mutex_);
  const TimePoint target = now_ + step;
  // The timers are looked at afresh each round, so one set by an action also fires if due by the
  // target: in advance(5 s), a timer due at 2 s whose action sets another 2 s later fires both,
  // with now() reading 2 s, then 4 s.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto first = timers_.begin();
    if (first->first > now_) now_ = first->first;
    auto action = std::move(first->second.second);
    running_ = first->second.first;
    timers_.erase(first);
    lock.unlock();
    action();
    lock.lock();
    running_ = 0;
    idle_.notify_all();
  }
  now_ = target;
}

std::size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

Semaphore::Semaphore(int count) : state_(std::make_shared<State>()) { state_->count = count; }

void Semaphore::signal() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::waitFor(Duration timeout) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      --state_->count;
      return true;
    }
  }
  auto expired = std::make_shared<bool>(false);
  std::weak_ptr<State> weak = state_;
  const std::uint64_t timer = after(timeout, [weak, expired] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      *expired = true;
      s->cv.notify_all();
    }
  });
  bool signalled;
  {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->count > 0 || *expired; });
    // A signal that arrives together with the time-out wins, and its count is taken.
    signalled = state_->count > 0;
    if (signalled) --state_->count;
  }
  // Cancelled with the state's mutex released: cancel() may wait for the timer's action, which
  // needs that mutex.
  clock().cancel(timer);
  return signalled;
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      state_(std::make_shared<State>()),
      thread_([state = state_] { run(state); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  // A thread cannot join itself; once detached, it runs what is left using its own reference to
  // the state.
  if (isCurrent())
    thread_.detach();
  else
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->work.push_back(std::move(work));
  state_->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    work();
    // Held while notifying: m and cv live on the caller's stack, and the caller cannot return and
    // destroy them until this lock is let go.
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->work.empty(); });
    if (state->work.empty()) return;
    auto work = std::move(state->work.front());
    state->work.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work held goes before the next item
    lock.lock();
  }
}

}  // namespace platform::dispatch

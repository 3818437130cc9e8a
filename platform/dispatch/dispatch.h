#pragma once
// Threads and time for the processes that do not run a Qt event loop (the privileged helper and
// its tools): a clock that tests can drive, one-shot timers, a counting semaphore with a timed
// wait, and serial queues. Plain C++ with standard threads.
//
// Every timed wait goes through the clock's timers, so that under a VirtualClock a 5-second
// wait ends exactly when a test advances the clock by 5 seconds, and never by itself.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::dispatch {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs `action` once at `at` (on the clock's timer thread, or on the thread that advances a
  // virtual clock). Returns an id for cancel().
  virtual std::uint64_t schedule(TimePoint at, std::function<void()> action) = 0;
  // Cancels a timer. When its action is running on another thread, waits until it has
  // returned, so that after cancel() the action is neither running nor going to run.
  virtual void cancel(std::uint64_t id) = 0;
};

// The process clock: the real one unless a VirtualClock is installed.
Clock& clock();

// Runs `action` once `delay` from now on the clock (the "global queue" of a timer).
std::uint64_t after(Duration delay, std::function<void()> action);

// A clock that moves only when told to. Installing it replaces the process clock until it is
// destroyed. Timers fire in order of their due time on the thread that calls advance().
class VirtualClock : public Clock {
 public:
  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TimePoint now() const override;
  std::uint64_t schedule(TimePoint at, std::function<void()> action) override;
  void cancel(std::uint64_t id) override;

  // Moves time forward by `step`, firing every timer that falls due on the way.
  void advance(Duration step);
  // How many timers are waiting (tests wait for a thread to arm its time-out).
  std::size_t pendingTimers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  TimePoint now_;
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;
  std::multimap<TimePoint, std::pair<std::uint64_t, std::function<void()>>> timers_;
  Clock* previous_ = nullptr;
};

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(int count = 0);
  void signal();
  void wait();
  // Waits until signalled or until `timeout` has passed on the clock. True when signalled.
  bool waitFor(Duration timeout);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<State> state_;
};

// A serial queue: one thread runs the queued work one item after another. The queue may be
// destroyed from its own work (the last owner of its owner let go there): the thread then
// finishes on its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is queued, then stops
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);
  // Runs `work` on the queue and waits for it. Called from the queue itself, runs it in place.
  void sync(const std::function<void()>& work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::dispatch

#pragma once
// Small coroutine tools: racing a task against a time limit of the current clock, and a
// one-shot event that coroutines can wait for.

#include "clock.h"

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace app {

// A one-shot event: wait() suspends until set() has been called (at once when it already was).
// Waiters are resumed directly inside set(), in the order in which they began to wait, so
// that a chain of events runs to its end without needing the event loop.
class AsyncEvent : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool isSet() const { return set_; }
  void set() {
    if (set_) return;
    set_ = true;
    Q_EMIT fired();
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto handle : waiters) handle.resume();  // `this` may be gone after the first
  }

  QCoro::Task<> wait() {
    struct Awaiter {
      AsyncEvent* event;
      bool await_ready() const noexcept { return event->set_; }
      void await_suspend(std::coroutine_handle<> h) { event->waiters_.push_back(h); }
      void await_resume() const noexcept {}
    };
    co_await Awaiter{this};
  }

 Q_SIGNALS:
  void fired();

 private:
  bool set_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

namespace detail {
struct RaceState {
  bool done = false;
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<> runRace(QCoro::Task<T> task, std::shared_ptr<RaceState> state,
                      std::shared_ptr<std::optional<T>> out, QPointer<AsyncEvent> event) {
  try {
    *out = co_await std::move(task);
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (event) event->set();
}

QCoro::Task<> runRaceVoid(QCoro::Task<> task, std::shared_ptr<RaceState> state,
                          QPointer<AsyncEvent> event);
}  // namespace detail

// The task's result when it completes within `limit`; nothing when the limit passes first (the
// task goes on in the background). A failure of the task passes through.
template <typename T>
QCoro::Task<std::optional<T>> awaitWithin(QCoro::Task<T> task, Milliseconds limit) {
  auto event = std::make_unique<AsyncEvent>();
  auto state = std::make_shared<detail::RaceState>();
  auto out = std::make_shared<std::optional<T>>();
  detail::runRace(std::move(task), state, out, QPointer<AsyncEvent>(event.get()));
  if (!state->done) {
    AsyncEvent* e = event.get();
    singleShot(limit, e, [e] { e->set(); });
    co_await e->wait();
  }
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*out);
}

// True when the task completed within `limit`.
QCoro::Task<bool> awaitWithin(QCoro::Task<> task, Milliseconds limit);

// Waits until `holds()` is true, looking again after each `signal` of `sender` (never by
// polling), at most `limit` of the current clock; whether it holds at the end (false once the
// sender is gone). The look after a signal runs from the event loop, not inside the sender's
// emission, so the waiter never continues in the middle of the sender's own work.
template <typename Sender, typename Signal>
QCoro::Task<bool> waitUntil(Sender* sender, Signal signal, std::function<bool()> holds,
                            Milliseconds limit) {
  QPointer<Sender> alive(sender);
  const qint64 deadline = clock().monotonicMs() + limit.count();
  while (alive && !holds()) {
    const qint64 left = deadline - clock().monotonicMs();
    if (left <= 0) co_return false;
    auto wake = std::make_unique<AsyncEvent>();
    AsyncEvent* e = wake.get();
    QObject::connect(
        alive.data(), signal, e, [e] { e->set(); }, Qt::QueuedConnection);
    QObject::connect(
        alive.data(), &QObject::destroyed, e, [e] { e->set(); }, Qt::QueuedConnection);
    singleShot(Milliseconds(left), e, [e] { e->set(); });
    co_await e->wait();
  }
  const bool held = alive && holds();
  co_return held;
}

}  // namespace app

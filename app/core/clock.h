#pragma once
// The one source of time for the application: every "now" and every timer goes through the
// current Clock, so that tests can run long time-outs in virtual time.

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

using Milliseconds = std::chrono::milliseconds;

// A timer of the current clock: single-shot or periodic, restarted by start().
class ClockTimer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  void setSingleShot(bool singleShot) { singleShot_ = singleShot; }
  bool isSingleShot() const { return singleShot_; }

  virtual void start(Milliseconds interval) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;

 Q_SIGNALS:
  void timeout();

 private:
  bool singleShot_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  virtual QDateTime now() const = 0;
  qint64 nowMs() const { return now().toMSecsSinceEpoch(); }
  // A steady time for measuring intervals, in nanoseconds from an arbitrary origin.
  virtual qint64 monotonicNs() const = 0;
  qint64 monotonicMs() const { return monotonicNs() / 1000000; }
  // Like monotonicNs, but it also counts the time the machine slept (CLOCK_BOOTTIME): the
  // measure of a gap that a suspend may have made.
  virtual qint64 boottimeNs() const = 0;

  virtual ClockTimer* createTimer(QObject* parent = nullptr) = 0;
};

// The current clock: the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership.
void setClock(Clock* clock);

// Runs `action` once after `delay` unless `context` is destroyed first. The returned timer
// belongs to `context` and deletes itself after firing; stop() cancels it.
ClockTimer* singleShot(Milliseconds delay, QObject* context, std::function<void()> action);

// A periodic timer owned by `context`.
ClockTimer* repeating(Milliseconds interval, QObject* context, std::function<void()> action);

// Suspends the calling coroutine for `delay` of the current clock.
QCoro::Task<> sleepFor(Milliseconds delay);

// The real clock.
class SystemClock final : public Clock {
 public:
  QDateTime now() const override;
  qint64 monotonicNs() const override;
  qint64 boottimeNs() const override;
  ClockTimer* createTimer(QObject* parent) override;
};

// A clock whose time moves only when told. advance() fires every timer that falls due, in
// order of due time, and lets queued events and resumed coroutines run after each one.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
  ~VirtualClock() override;

  QDateTime now() const override;
  qint64 monotonicNs() const override { return monotonicNs_; }
  qint64 boottimeNs() const override { return monotonicNs_ + sleptNs_; }
  ClockTimer* createTimer(QObject* parent) override;

  // Moves time forward, firing due timers on the way.
  void advance(Milliseconds by);
  // Moves time forward without firing anything, as when the event loop was blocked or the
  // machine slept; overdue timers fire (once) at the next advance().
  void jump(Milliseconds by);
  // The machine sleeps for `by`: only the boot time moves (the monotonic time stands still,
  // as CLOCK_MONOTONIC does during a suspend) and nothing fires.
  void suspend(Milliseconds by);
  // Runs queued events without moving time.
  static void drainEvents();

  int activeTimerCount() const;

 private:
  class Timer;
  friend class Timer;
  Timer* nextDue(qint64 limitNs) const;

  qint64 startMs_;
  qint64 monotonicNs_ = 0;
  qint64 sleptNs_ = 0;
  std::vector<Timer*> timers_;
  quint64 sequence_ = 0;
};

// Installs a virtual clock for the lifetime of the object (tests).
class ScopedVirtualClock {
 public:
  ScopedVirtualClock() { setClock(&clock_); }
  ~ScopedVirtualClock() { setClock(nullptr); }
  VirtualClock* operator->() { return &clock_; }
  VirtualClock& get() { return clock_; }

 private:
  VirtualClock clock_;
};

}  // namespace app

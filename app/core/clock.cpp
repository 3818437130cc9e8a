/*
 * Gives the application a replaceable clock, one version on system time and one whose time is
 * moved by hand. singleShot(), repeating() and sleepFor() take their timers from whichever clock
 * is current when they are called, so a clock has to be installed before the code that starts
 * timers. The virtual clock lists its timers from creation to destruction, and advance() searches
 * that list for the next one due.
 */
#include "clock.h"

#include "async.h"

#include "platform/keychain/file_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <ctime>

#include <qcoro/qcorosignal.h>

namespace app {

namespace {

Clock* g_clock = nullptr;

SystemClock& systemClock() {
  static SystemClock c;
  return c;
}

class SystemTimer final : public ClockTimer {
 public:
  explicit SystemTimer(QObject* parent) : ClockTimer(parent) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Q_EMIT timeout(); });
  }
  void start(Milliseconds interval) override {
    // The mode is copied here, so setSingleShot() on a running timer takes effect at the next
    // start().
    timer_.setSingleShot(isSingleShot());
    timer_.start(interval);
  }
  void stop() override { timer_.stop(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

}  // namespace

Clock& clock() { return g_clock ? *g_clock : systemClock(); }

void setClock(Clock* c) { g_clock = c; }

ClockTimer* singleShot(Milliseconds delay, QObject* context, std::function<void()> action) {
  ClockTimer* t = clock().createTimer(context);
  t->setSingleShot(true);
  QObject::connect(t, &ClockTimer::timeout, t, [t, action = std::move(action)] {
    // Comes before the action, which may delete the context and this timer with it.
    t->deleteLater();
    action();
  });
  t->start(delay);
  return t;
}

ClockTimer* repeating(Milliseconds interval, QObject* context, std::function<void()> action) {
  ClockTimer* t = clock().createTimer(context);
  QObject::connect(t, &ClockTimer::timeout, t, std::move(action));
  t->start(interval);
  return t;
}

QCoro::Task<> sleepFor(Milliseconds delay) {
  AsyncEvent elapsed;
  singleShot(delay, &elapsed, [&elapsed] { elapsed.set(); });
  co_await elapsed.wait();
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

qint64 SystemClock::monotonicNs() const {
  static QElapsedTimer origin = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return origin.nsecsElapsed();
}

qint64 SystemClock::boottimeNs() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ClockTimer* SystemClock::createTimer(QObject* parent) { return new SystemTimer(parent); }

class VirtualClock::Timer final : public ClockTimer {
 public:
  Timer(VirtualClock* clock, QObject* parent) : ClockTimer(parent), clock_(clock) {
    clock_->timers_.push_back(this);
  }
  ~Timer() override {
    if (clock_) {
      auto& v = clock_->timers_;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
  }
  void start(Milliseconds interval) override {
    interval_ = std::max<qint64>(0, interval.count()) * 1000000;
    due_ = clock_->monotonicNs_ + interval_;
    order_ = ++clock_->sequence_;
    active_ = true;
  }
  void stop() override { active_ = false; }
  bool isActive() const override { return active_; }

  VirtualClock* clock_;
  qint64 interval_ = 0;
  qint64 due_ = 0;
  quint64 order_ = 0;
  bool active_ = false;

  void fire() {
    if (isSingleShot()) {
      active_ = false;
    } else {
      // Counted from the present, not from the missed due time: a 10 ms timer due at 10 that fires
      // at 35 after a jump() is next due at 45. The 1 ms minimum keeps a zero interval from
      // holding advance() in an endless loop. Rearming before the signal lets a slot stop or
      // restart the timer.
      due_ = clock_->monotonicNs_ + std::max<qint64>(interval_, 1000000);
      order_ = ++clock_->sequence_;
    }
    Q_EMIT timeout();
  }
};

VirtualClock::VirtualClock(QDateTime start) : startMs_(start.toMSecsSinceEpoch()) {}

VirtualClock::~VirtualClock() {
  // Timers belong to their parents and may outlive the clock; the null pointer keeps their
  // destructors away from the list.
  for (Timer* t : timers_) t->clock_ = nullptr;
}

// Built on the boot time, so the wall clock moves on through a suspend(): after suspend(5 s) and
// advance(2 s) it stands 7 s past the start, while monotonicMs() has grown by 2000.
QDateTime VirtualClock::now() const {
  return QDateTime::fromMSecsSinceEpoch(startMs_ + boottimeNs() / 1000000);
}

ClockTimer* VirtualClock::createTimer(QObject* parent) { return new Timer(this, parent); }

VirtualClock::Timer* VirtualClock::nextDue(qint64 limitNs) const {
  Timer* best = nullptr;
  for (Timer* t : timers_) {
    if (!t->active_ || t->due_ > limitNs) continue;
    // Timers due at the same moment fire in the order in which they were started.
    if (!best || t->due_ < best->due_ || (t->due_ == best->due_ && t->order_ < best->order_))
      best = t;
  }
  return best;
}

// Time stops at each due timer, so timers started on the way take part: in advance(100 ms) a timer
// firing at 30 may start one of 20 ms, which fires at 50, before another due at 60.
void VirtualClock::advance(Milliseconds by) {
  const qint64 target = monotonicNs_ + std::max<qint64>(0, by.count()) * 1000000;
  drainEvents();
  while (Timer* t = nextDue(target)) {
    // A timer left overdue by jump() must not turn the time back.
    monotonicNs_ = std::max(monotonicNs_, t->due_);
    QPointer<Timer> alive(t);
    t->fire();
    drainEvents();
  }
  monotonicNs_ = target;
  drainEvents();
}

void VirtualClock::jump(Milliseconds by) {
  monotonicNs_ += std::max<qint64>(0, by.count()) * 1000000;
}

void VirtualClock::suspend(Milliseconds by) {
  sleptNs_ += std::max<qint64>(0, by.count()) * 1000000;
}

void VirtualClock::drainEvents() {
  if (!QCoreApplication::instance()) return;
  for (int i = 0; i < 3; ++i) {
    // The encrypted file store's disk work, on its own thread, takes no virtual time: what it
    // was asked is done, and its answers are queued, before the events run.
    platform::EncryptedFileStore::settle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Deferred deletions need this explicit request; it removes the timers that singleShot() marked
  // with deleteLater().
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int VirtualClock::activeTimerCount() const {
  return static_cast<int>(
      std::count_if(timers_.begin(), timers_.end(), [](Timer* t) { return t->active_; }));
}

}  // namespace app

/*
 * Checks timers, sleeps, timed waits and the lock without spending real time. The timed tests
 * first put a virtual clock in place, so the timers and coroutines made after it move only when
 * the test advances that clock. Limits are approached to the last millisecond and then crossed,
 * which fixes the exact moment of each effect. The lock test needs no clock: events that it sets
 * itself decide when each holder goes on.
 */
#include "test_env.h"

#include "app/core/async.h"
#include "app/core/async_lock.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"

#include <gtest/gtest.h>

namespace {

using app::Milliseconds;

TEST(VirtualClockTest, FiresDueTimersInOrderOfDueTime) {
  app::ScopedVirtualClock clock;
  QObject owner;
  QStringList fired;
  app::singleShot(Milliseconds(300), &owner, [&] { fired << "300"; });
  app::singleShot(Milliseconds(100), &owner, [&] { fired << "100"; });
  auto* periodic = app::repeating(Milliseconds(150), &owner,
                                  [&] { fired << QString::number(clock->monotonicMs()); });
  // At 299 ms the one-shot at 100 and the first period at 150 have fired. The next millisecond
  // brings the other one-shot and the second period, and both write "300", so the list does not
  // tell which came first.
  clock->advance(Milliseconds(299));
  EXPECT_EQ(fired, (QStringList{"100", "150"}));
  clock->advance(Milliseconds(1));
  EXPECT_EQ(fired, (QStringList{"100", "150", "300", "300"}));
  periodic->stop();
  clock->advance(Milliseconds(1000));
  EXPECT_EQ(fired.size(), 4);
}

TEST(VirtualClockTest, JumpLetsOverdueTimersFireOnce) {
  app::ScopedVirtualClock clock;
  QObject owner;
  int ticks = 0;
  app::repeating(Milliseconds(1000), &owner, [&] { ++ticks; });
  // A jump moves the time without firing anything; the overdue timer fires at the next advance,
  // even one of 0 ms. Ten missed periods give one tick, and the next period counts from there:
  // nothing at 10999, the second tick at 11000.
  clock->jump(Milliseconds(10000));
  EXPECT_EQ(ticks, 0);
  clock->advance(Milliseconds(0));
  EXPECT_EQ(ticks, 1);
  clock->advance(Milliseconds(999));
  EXPECT_EQ(ticks, 1);
  clock->advance(Milliseconds(1));
  EXPECT_EQ(ticks, 2);
}

TEST(VirtualClockTest, SleepAndRaceUseVirtualTime) {
  app::ScopedVirtualClock clock;
  auto never = std::make_shared<app::AsyncEvent>();
  std::optional<bool> raced;
  bool slept = false;
  auto body = [&]() -> QCoro::Task<> {
    co_await app::sleepFor(Milliseconds(500));
    slept = true;
    // The race starts when the sleep ends, at 500 ms, so its limit falls at 2500 ms. The event is
    // never set, and the answer is false.
    raced = co_await app::awaitWithin(never->wait(), Milliseconds(2000));
  };
  body();  // the closure must outlive the suspended coroutine
  clock->advance(Milliseconds(499));
  EXPECT_FALSE(slept);
  clock->advance(Milliseconds(1));
  EXPECT_TRUE(slept);
  clock->advance(Milliseconds(2000));
  EXPECT_EQ(raced, false);
}

// The core's connection state, set by the test.
class TestTunnel : public app::ConnectionService {
 public:
  using ConnectionService::storeInternetState;
  using ConnectionService::storeTunnelUp;
};

TEST(WaitForStateTest, LooksAgainOnlyAtEachChangeAndEndsAtItsLimit) {
  app::ScopedVirtualClock clock;
  using State = app::ConnectionService::State;
  // Held by pointer so that the test can destroy it while a wait is still open.
  auto tunnel = std::make_unique<TestTunnel>();
  std::optional<bool> held;
  const auto notUp = [](State s) { return s != State::Up; };
  auto wait = [&]() -> QCoro::Task<> {
    held = co_await tunnel->waitForState(notUp, Milliseconds(30000));
  };

  // Settled already: at once.
  wait();
  EXPECT_EQ(held, true);

  // Up and unverified: a change that is not announced is not seen (nothing polls); the
  // announcement is, from the event loop.
  held.reset();
  tunnel->storeTunnelUp(true);
  wait();
  // The new state would satisfy the wait, but storing it does not announce it; notify() does that
  // separately.
  tunnel->storeInternetState(1);
  clock->advance(Milliseconds(1000));
  EXPECT_FALSE(held.has_value());
  tunnel->notify();
  EXPECT_FALSE(held.has_value()) << "not inside the emission";
  // The waiter resumes from the event loop, so the events have to be drained before the result is
  // there. This takes no virtual time.
  app::VirtualClock::drainEvents();
  EXPECT_EQ(held, true);
  EXPECT_EQ(clock->monotonicMs(), 1000);

  // Announcements that leave it unsettled keep it waiting until its limit.
  held.reset();
  tunnel->storeInternetState(0);
  wait();
  clock->advance(Milliseconds(10000));
  tunnel->notify();
  // The announcement at 10000 ms does not restart the limit: 10000 + 19999 is one millisecond
  // short of 30000.
  clock->advance(Milliseconds(19999));
  EXPECT_FALSE(held.has_value());
  clock->advance(Milliseconds(1));
  EXPECT_EQ(held, false);

  // A tunnel that goes away ends the wait.
  held.reset();
  wait();
  // The wait ends with false as soon as events are drained, without the clock moving towards the
  // limit.
  tunnel.reset();
  app::VirtualClock::drainEvents();
  EXPECT_EQ(held, false);
}

TEST(AsyncLockTest, WaitersGetTheLockInOrder) {
  app::AsyncLock lock;
  std::vector<app::AsyncEvent*> gates;
  QStringList order;
  std::vector<std::unique_ptr<app::AsyncEvent>> owned;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<app::AsyncEvent>());
    app::AsyncEvent* gate = owned.back().get();
    // The lambda captures nothing and takes all it needs as parameters. The closure is a temporary
    // that is gone after this statement, while the coroutine is still suspended and would read
    // dead captures; parameters live in the coroutine's frame.
    [](app::AsyncLock& l, app::AsyncEvent* g, QStringList& out, int n) -> QCoro::Task<> {
      auto guard = co_await l.acquire();
      out << QStringLiteral("start %1").arg(n);
      co_await g->wait();
      out << QStringLiteral("end %1").arg(n);
    }(lock, gate, order, i);
  }
  EXPECT_EQ(order, QStringList{"start 0"});
  EXPECT_EQ(lock.waiting(), 2u);
  // Setting the gate resumes the first holder at once. It finishes, its guard releases the lock,
  // and the next waiter starts, all before this call returns.
  owned[0]->set();
  EXPECT_EQ(order, (QStringList{"start 0", "end 0", "start 1"}));
  owned[2]->set();  // the third has not started yet: setting its gate early changes nothing
  // The second holder ends and the third starts. Its gate was set earlier and stays set, so it
  // runs to its end without pausing.
  owned[1]->set();
  EXPECT_EQ(order, (QStringList{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
  EXPECT_FALSE(lock.isHeld());
}

}  // namespace

// Serial queues, timers and timed waits in virtual time.

#include "platform/dispatch/dispatch.h"

#include "test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

TEST(VirtualClockTest, FiresDueTimersInOrderAndCancelledOnesNever) {
  VirtualClock clock;
  std::vector<int> fired;
  // The timers are set out of order, and after() is not handed the clock: it finds the virtual
  // one, which therefore has to exist first.
  after(3s, [&] { fired.push_back(3); });
  after(1s, [&] { fired.push_back(1); });
  const auto cancelled = after(2s, [&] { fired.push_back(2); });
  clock.cancel(cancelled);
  clock.advance(999ms);
  EXPECT_TRUE(fired.empty());
  // Time goes from 999ms to 5999ms in one step, past both remaining timers, and they still run by
  // due time, 1 before 3.
  clock.advance(5s);
  EXPECT_THAT(fired, ::testing::ElementsAre(1, 3));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SemaphoreTest, TimedWaitEndsWhenSignalledOrWhenTheTimeHasPassed) {
  VirtualClock clock;
  Semaphore signalled(1);
  EXPECT_TRUE(signalled.waitFor(5s)) << "a count is taken at once";
  Semaphore gate;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = gate.waitFor(5s) ? 1 : 0; });
  // Time may move only once the waiter has set its time-out. Advanced earlier, the 5s would count
  // from a later moment and join() would never return.
  ASSERT_TRUE(testsupport::waitFor([&] { return clock.pendingTimers() == 1; }));
  clock.advance(4999ms);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  std::thread signaller([&] { result = gate.waitFor(5s) ? 1 : 0; });
  ASSERT_TRUE(testsupport::waitFor([&] { return clock.pendingTimers() == 1; }));
  gate.signal();
  signaller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the time-out is cancelled";
}

TEST(SerialQueueTest, RunsWorkInOrderAndSyncFromItselfRunsInPlace) {
  SerialQueue queue("test");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue.async([&, i] { order.push_back(i); });
  bool nested = false;
  // The outer sync waits behind the 100 queued blocks, so order is complete when it returns. The
  // inner one would wait for itself forever if it were queued.
  queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); });
  EXPECT_TRUE(nested);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace

/*
 * Checks the process-wide service locator through direct, lazy, asynchronous and dependent
 * registrations. The instance is shared by the whole test program, so the fixture resets it before
 * and after each test to keep registrations from reaching the next one. No test spins an event
 * loop: a coroutine body runs to its first suspension when called, and the call that completes
 * what it awaits resumes it, so results are checked on the very next lines.
 */
#include "test_env.h"

#include "app/core/async.h"
#include "app/core/service_locator.h"

#include <gtest/gtest.h>

namespace {

struct Store {
  int value = 1;
};
struct Dependent {
  int seen = 0;
};
struct Lazy {
  static inline int made = 0;
  Lazy() { ++made; }
};
struct Broken {};

class ServiceLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { locator.reset(); }
  void TearDown() override { locator.reset(); }
  app::ServiceLocator& locator = app::ServiceLocator::instance();
};

TEST_F(ServiceLocatorTest, DependentWaitsForItsDependencies) {
  auto gate = std::make_shared<app::AsyncEvent>();
  // The factory suspends on the gate, which keeps Store registered but not ready until
  // gate->set().
  locator.registerAsync<Store>([gate]() -> QCoro::Task<std::shared_ptr<Store>> {
    co_await gate->wait();
    co_return std::make_shared<Store>(Store{7});
  });
  // This factory reads Store while it runs, so it may start only once Store is ready. The 7 given
  // to Store arriving in `seen` shows that order.
  locator.registerWhenReady<Dependent>(
      [this] { return std::make_shared<Dependent>(Dependent{locator.get<Store>()->value}); },
      {typeid(Store)});
  bool all = false;
  auto body = [&]() -> QCoro::Task<> {
    co_await locator.allReady();
    all = true;
  };
  body();  // the closure must outlive the suspended coroutine
  EXPECT_FALSE(locator.isReady<Dependent>());
  EXPECT_EQ(locator.find<Store>(), nullptr);
  gate->set();
  EXPECT_TRUE(all);
  EXPECT_EQ(locator.get<Dependent>()->seen, 7);
}

TEST_F(ServiceLocatorTest, LazyIsMadeOnFirstUseOnly) {
  // The counter is static and outlives a test, so it is cleared for a repeated run in one process.
  Lazy::made = 0;
  locator.registerLazy<Lazy>([] { return std::make_shared<Lazy>(); });
  EXPECT_EQ(Lazy::made, 0);
  auto a = locator.get<Lazy>();
  auto b = locator.get<Lazy>();
  EXPECT_EQ(a, b);
  EXPECT_EQ(Lazy::made, 1);
}

TEST_F(ServiceLocatorTest, ReassignmentNeedsPermissionAndReplaces) {
  locator.registerSingleton(std::make_shared<Store>(Store{1}));
  EXPECT_THROW(locator.registerSingleton(std::make_shared<Store>(Store{2})), std::logic_error);
  locator.setAllowReassignment(true);
  locator.registerSingleton(std::make_shared<Store>(Store{3}));
  EXPECT_EQ(locator.get<Store>()->value, 3);
}

TEST_F(ServiceLocatorTest, WaitingForAnUnregisteredTypeEndsWhenItIsRegistered) {
  std::shared_ptr<Store> got;
  auto body = [&]() -> QCoro::Task<> { got = co_await locator.getAsync<Store>(); };
  body();  // the closure must outlive the suspended coroutine
  EXPECT_EQ(got, nullptr);
  locator.registerSingleton(std::make_shared<Store>(Store{5}));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->value, 5);
}

TEST_F(ServiceLocatorTest, FailedFactoryFailsAllReady) {
  locator.registerAsync<Broken>([]() -> QCoro::Task<std::shared_ptr<Broken>> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception is
    // therefore kept in the task and comes out at the co_await, not at the registration.
    throw std::runtime_error("factory failed");
    co_return std::shared_ptr<Broken>();
  });
  QString failure;
  auto body = [&]() -> QCoro::Task<> {
    try {
      co_await locator.allReady();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  body();  // the closure must outlive the suspended coroutine
  EXPECT_EQ(failure, "factory failed");
  EXPECT_FALSE(locator.isReady<Broken>());
}

}  // namespace

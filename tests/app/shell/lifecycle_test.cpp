/*
 * Drives a screen state by hand through creation, completion and deletion, and reads the order of
 * its clean-up from a shared log. The callbacks registered in init write to that log, and the
 * destructor adds "base" last. The virtual clock counts the active timers, so one left behind
 * after deletion would show.
 */
#include "app/shell/lifecycle.h"
#include "app/core/clock.h"

#include <gtest/gtest.h>

namespace {

// A screen state that owns a listener, a timer that may never start and an animation.
class ScreenUnderTest : public app::ScreenState {
 public:
  explicit ScreenUnderTest(QStringList* log, bool startTimer)
      : log_(log), startTimer_(startTimer) {}
  ~ScreenUnderTest() override {
    // Runs the callbacks while this class's members still exist: they read timer and log_, which
    // are gone by the time the base destructor runs.
    dispose();
    log_->append("base");
  }
  bool initialised = false;
  QPointer<app::ClockTimer> timer;
  app::Late<int> controller;

 protected:
  void init() override {
    initialised = true;
    controller.set(1);
    if (startTimer_) timer = app::singleShot(app::Milliseconds(1000), this, [] {});
    onDispose([this] { log_->append("listener removed"); });
    onDispose([this] {
      if (timer) {
        timer->stop();
        log_->append("timer cancelled");
      }
    });
    // Registered before the observer yet released after it: ticker callbacks run once the ordinary
    // ones, in their order of registration, are done.
    onDisposeTicker([this] { log_->append("ticker released"); });
    onDispose([this] { log_->append("observer removed"); });
  }

 private:
  QStringList* log_;
  bool startTimer_;
};

TEST(ScreenLifecycle, InitRegistersAndDisposalReleasesInOrder) {
  app::ScopedVirtualClock clock;
  QStringList log;
  auto* screen = new ScreenUnderTest(&log, true);
  QPointer<app::ScreenState> guard = screen->guard();
  EXPECT_FALSE(screen->isMounted()) << "created, not yet initialised";
  EXPECT_FALSE(screen->initialised);
  screen->classBegin();
  screen->componentComplete();
  screen->componentComplete();  // once only
  EXPECT_TRUE(screen->isMounted());
  EXPECT_EQ(*screen->controller, 1);
  EXPECT_THROW(screen->controller.set(2), std::logic_error);
  EXPECT_EQ(clock->activeTimerCount(), 1);
  delete screen;
  EXPECT_EQ(log, (QStringList{"listener removed", "timer cancelled", "observer removed",
                              "ticker released", "base"}));
  EXPECT_TRUE(guard.isNull()) << "asynchronous work sees that the screen is gone";
  EXPECT_EQ(clock->activeTimerCount(), 0);
}

TEST(ScreenLifecycle, ATimerThatNeverStartedIsNotCancelled) {
  app::ScopedVirtualClock clock;
  QStringList log;
  auto* screen = new ScreenUnderTest(&log, false);
  screen->componentComplete();
  delete screen;
  EXPECT_EQ(log, (QStringList{"listener removed", "observer removed", "ticker released", "base"}));
}

TEST(ScreenLifecycle, AScreenNeverShownReleasesNothing) {
  QStringList log;
  // componentComplete is not called here, so init registers no callback and dispose finds nothing
  // to run.
  delete new ScreenUnderTest(&log, true);
  EXPECT_EQ(log, QStringList{"base"});
}

}  // namespace

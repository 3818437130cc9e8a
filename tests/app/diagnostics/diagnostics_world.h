#pragma once
// A world for the diagnostics: the start-up screen's world (virtual time, the scripted tunnel
// bridge on the helper back end, the connection service, the development backend on request,
// the root view offscreen) with the diagnostics registered, and a step loop for work that
// mixes real sockets with timers of the virtual clock.

#include "../screens/first_screen/first_screen_world.h"

#include "app/diagnostics/diagnostics.h"

#include <QCoreApplication>

namespace diagnosticstest {

class DiagnosticsWorld : public firstscreentest::FirstScreenWorld {
 protected:
  void SetUp() override {
    FirstScreenWorld::SetUp();
    app::registerDiagnostics(app::ServiceLocator::instance());
  }

  // Moves virtual time by `step` at a time, letting real socket events in between, until the
  // condition holds (at most `span`); loopback datagrams are in their socket's queue as soon
  // as they are written, so one pass of the event loop sees them before time moves on.
  bool stepUntil(const std::function<bool()>& condition, app::Milliseconds span,
                 app::Milliseconds step = app::Milliseconds(1)) {
    for (app::Milliseconds t{0}; t <= span; t += step) {
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      app::VirtualClock::drainEvents();
      if (condition()) return true;
      clock->advance(step);
    }
    return condition();
  }
};

}  // namespace diagnosticstest

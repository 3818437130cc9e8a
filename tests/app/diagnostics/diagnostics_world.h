#pragma once
// A world for the diagnostics: the start-up screen's world (virtual time, the scripted tunnel
// bridge on the helper back end, the connection service, the development backend on request,
// the root view offscreen) with the diagnostics registered, and a step loop for work that
// mixes real sockets with timers of the virtual clock.

#include "../screens/first_screen/first_screen_world.h"

#include "app/diagnostics/diagnostics.h"

#include <QCoreApplication>
#include <QTest>

namespace diagnosticstest {

class DiagnosticsWorld : public firstscreentest::FirstScreenWorld {
 protected:
  void SetUp() override {
    FirstScreenWorld::SetUp();
    // The built-in STUN servers are made-up names, which the start looks up: where the
    // machine's resolver does not answer, that lookup holds the process's exit for seconds.
    // A closed local port fails at once, as offline.
    platform::Settings::instance().set(QStringLiteral("connection.stun_servers"),
                                       platform::Settings::Value::array({"127.0.0.1:9"}));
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

  // A visible item of that name in the root view's tree (pages below the top one are hidden).
  QQuickItem* shown(const QString& objectName) const {
    return harness ? harness->shown(objectName) : nullptr;
  }
  QString textOf(const QString& objectName) const {
    QQuickItem* item = shown(objectName);
    return item ? item->property("text").toString() : QString();
  }
  bool clickShown(const QString& objectName) {
    harness->capture();
    QQuickItem* item = shown(objectName);
    if (!item) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    app::VirtualClock::drainEvents();
    return true;
  }
};

}  // namespace diagnosticstest

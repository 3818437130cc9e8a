#pragma once
// The frame of Plenvik around the UI engine: the termination sequence (stop the tunnel back end,
// at most 15 s for the helper to confirm its exit, close the in-process core), reopening the
// windows when the user starts the application again, and quitting on SIGTERM or SIGINT as on
// the platform's quit.

#include "vpn_plugin.h"

#include <QObject>

#include <chrono>

class QSocketNotifier;

namespace host {

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kTerminationWait{15};

  explicit AppDelegate(VPNPlugin* plugin, QObject* parent = nullptr);

  // Runs on the main thread when the application quits; blocks it for at most 15 s.
  void applicationWillTerminate();
  // Shows every window again when none is visible; always true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  static bool hasVisibleWindows();

  // SIGTERM and SIGINT quit the application through its ordinary quit.
  void quitOnTerminationSignals();

 private:
  VPNPlugin* plugin_;
  QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace host

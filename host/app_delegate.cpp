#include "app_delegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace host {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}
}  // namespace

AppDelegate::AppDelegate(VPNPlugin* plugin, QObject* parent) : QObject(parent), plugin_(plugin) {}

void AppDelegate::applicationWillTerminate() {
  VPNPlugin& plugin = plugin_ ? *plugin_ : VPNPlugin::shared();
  if (plugin.hasPacketTunnel()) {
    // The extension's tunnel keeps running; only the core in this process closes.
    plugin.vpn().closeTunnel();
    return;
  }
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  plugin.stopAndExitHelper(done);
  // The helper's reply signals from its connection's queue; nothing queued on the main queue
  // can run meanwhile, so this bound is what limits the quit.
  (void)done->waitFor(kTerminationWait);
  plugin.vpn().closeTunnel();
}

bool AppDelegate::hasVisibleWindows() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->isVisible()) return true;
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool visible) {
  if (visible) return true;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible()) w->show();
    w->raise();
    w->requestActivate();
  }
  return true;
}

void AppDelegate::quitOnTerminationSignals() {
  if (signalNotifier_) return;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(signalNotifier_, &QSocketNotifier::activated, this, [] {
    char buffer[16];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace host

/*
 * The signal handler's one-byte write wakes a notifier on the event loop, which then calls quit
 * outside the signal's context.
 */
#include "termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>
#include <csignal>

namespace devstack {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

void quitOnTermination(QCoreApplication& app) {
  if (::pipe(signalPipe) != 0) return;
  // The handlers come after the pipe, which they write to.
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
}

}  // namespace devstack

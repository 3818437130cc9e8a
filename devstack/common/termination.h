#pragma once
// SIGTERM and SIGINT end the application's event loop (through a pipe, so that nothing but a
// write happens in the signal handler): the stand-ins' processes stop cleanly.

class QCoreApplication;

namespace devstack {

void quitOnTermination(QCoreApplication& app);

}  // namespace devstack

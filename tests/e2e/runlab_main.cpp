// plenvik-runlab: the end-to-end test's arrangement for a person at the keyboard. Builds the
// network lab, starts the development backend and the helper in its client namespace, writes
// Plenvik's configuration and starts Plenvik there with this process's environment (its
// display). Runs until SIGINT or SIGTERM, or until Plenvik ends, then removes everything.
//
//   plenvik-runlab --dir DIR --config CLIENT_JSON --socket AUTOMATION_SOCKET [--ready FILE]
//                  [-- PLENVIK ARGUMENTS...]
//
// The ready file, written once Plenvik is started, holds the client namespace's name.

#include "runlab.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The network lab reports its failures through the test framework's assertions.
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  QString dir, config, socket, ready;
  QStringList plenvikArgs;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--") {
      plenvikArgs = args.mid(i + 1);
      break;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "plenvik-runlab: %s needs a value\n", qPrintable(a));
      return 2;
    }
    if (a == "--dir") dir = args[++i];
    else if (a == "--config") config = args[++i];
    else if (a == "--socket") socket = args[++i];
    else if (a == "--ready") ready = args[++i];
    else {
      std::fprintf(stderr, "plenvik-runlab: unknown argument %s\n", qPrintable(a));
      return 2;
    }
  }
  if (dir.isEmpty() || config.isEmpty() || socket.isEmpty()) {
    std::fprintf(stderr, "usage: plenvik-runlab --dir DIR --config CLIENT_JSON --socket SOCKET [--ready FILE] [-- ARGS]\n");
    return 2;
  }
  const QString why = e2e::RunLab::unavailableReason();
  if (!why.isEmpty()) {
    std::fprintf(stderr, "plenvik-runlab: %s\n", qPrintable(why));
    return 3;
  }

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  QDir().mkpath(dir);
  QDir().mkpath(QFileInfo(socket).absolutePath());
  QFile::remove(socket);
  int code = 0;
  {
    e2e::RunLab run;
    const QString error = run.start(dir, config, socket);
    if (!error.isEmpty()) {
      std::fprintf(stderr, "plenvik-runlab: %s\n", qPrintable(error));
      code = 1;
    } else {
      QProcess plenvik;
      plenvik.setProcessChannelMode(QProcess::ForwardedChannels);
      // A Ctrl-C at the terminal reaches this process, which ends Plenvik with SIGTERM so that
      // its quit sequence (disconnect first) runs.
      plenvik.setChildProcessModifier([] { ::signal(SIGINT, SIG_IGN); });
      plenvik.start(testsupport::outputDir() + "/bin/Plenvik", QStringList{"--config", config} + plenvikArgs);
      if (!plenvik.waitForStarted(10000)) {
        std::fprintf(stderr, "plenvik-runlab: Plenvik did not start\n");
        code = 1;
      } else {
        const QString ns = run.lab().client;
        std::printf("runlab: Plenvik (pid %lld) runs in the network namespace %s with the helper and the backend\n",
                    qint64(plenvik.processId()), qPrintable(ns));
        std::printf("runlab: once connected, fetch a page through the tunnel with:\n"
                    "runlab:   ip netns exec %s curl http://%s/whoami   (it answers %s, the node's address)\n",
                    qPrintable(ns), coretest::kWeb, coretest::kNodeSeen);
        std::fflush(stdout);
        if (!ready.isEmpty()) {
          QFile f(ready);
          if (f.open(QIODevice::WriteOnly)) f.write(ns.toUtf8() + "\n");
        }
        QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] { app.quit(); });
        QObject::connect(&plenvik, &QProcess::finished, &app, [&] { app.quit(); });
        app.exec();
        if (plenvik.state() != QProcess::NotRunning) {
          plenvik.terminate();
          if (!plenvik.waitForFinished(20000)) {
            plenvik.kill();
            plenvik.waitForFinished(5000);
          }
        }
      }
    }
    std::printf("runlab: stopping the helper, the backend and the network lab\n");
    std::fflush(stdout);
  }
  if (!ready.isEmpty()) QFile::remove(ready);
  return code;
}

// plenvik-runlab: the end-to-end tests' arrangement for a person at the keyboard. As root it
// builds the network lab, starts the development backend and the helper in its client
// namespace and Plenvik there (tunnel mode); with --user (no root needed) the node server,
// the backend and the helper run as this user on loopback and Plenvik connects in proxy mode.
// Plenvik gets this process's environment (its display). Runs until SIGINT or SIGTERM, or
// until Plenvik ends, then removes everything.
//
//   plenvik-runlab --dir DIR --config CLIENT_JSON --socket AUTOMATION_SOCKET [--user]
//                  [--ready FILE] [-- PLENVIK ARGUMENTS...]
//
// The ready file, written once Plenvik is started, holds the command that fetches a page
// through the tunnel once it is connected.

#include "runlab.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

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
  auto mode = e2e::RunLab::Mode::Namespaces;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--") {
      plenvikArgs = args.mid(i + 1);
      break;
    }
    if (a == "--user") {
      mode = e2e::RunLab::Mode::User;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "plenvik-runlab: %s needs a value\n", qPrintable(a));
      return 2;
    }
    if (a == "--dir")
      dir = args[++i];
    else if (a == "--config")
      config = args[++i];
    else if (a == "--socket")
      socket = args[++i];
    else if (a == "--ready")
      ready = args[++i];
    else {
      std::fprintf(stderr, "plenvik-runlab: unknown argument %s\n", qPrintable(a));
      return 2;
    }
  }
  if (dir.isEmpty() || config.isEmpty() || socket.isEmpty()) {
    std::fprintf(stderr,
                 "usage: plenvik-runlab --dir DIR --config CLIENT_JSON --socket SOCKET [--user] "
                 "[--ready FILE] [-- ARGS]\n");
    return 2;
  }
  const QString why =
      mode == e2e::RunLab::Mode::Namespaces ? e2e::RunLab::unavailableReason() : QString();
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
    const QString error = run.start(dir, config, socket, mode);
    if (!error.isEmpty()) {
      std::fprintf(stderr, "plenvik-runlab: %s\n", qPrintable(error));
      code = 1;
    } else {
      QProcess plenvik;
      plenvik.setProcessChannelMode(QProcess::ForwardedChannels);
      // A Ctrl-C at the terminal reaches this process, which ends Plenvik with SIGTERM so that
      // its quit sequence (disconnect first) runs.
      plenvik.setChildProcessModifier([] { ::signal(SIGINT, SIG_IGN); });
      plenvik.start(testsupport::outputDir() + "/bin/Plenvik",
                    QStringList{"--config", config} + plenvikArgs);
      if (!plenvik.waitForStarted(10000)) {
        std::fprintf(stderr, "plenvik-runlab: Plenvik did not start\n");
        code = 1;
      } else {
        QString fetch;
        if (mode == e2e::RunLab::Mode::Namespaces) {
          const QString ns = run.lab().client;
          fetch = QStringLiteral("ip netns exec %1 curl http://%2/whoami").arg(ns, coretest::kWeb);
          std::printf(
              "runlab: Plenvik (pid %lld) runs in the network namespace %s with the helper and the "
              "backend\n"
              "runlab: once connected, fetch a page through the tunnel with:\n"
              "runlab:   %s   (it answers %s, the node's address)\n"
              "runlab: and a name through the tunnel's resolver with:\n"
              "runlab:   ip netns exec %s dig @100.64.164.3 white.test\n",
              qint64(plenvik.processId()), qPrintable(ns), qPrintable(fetch), coretest::kNodeSeen,
              qPrintable(ns));
        } else {
          fetch = QStringLiteral("curl -x http://127.0.0.1:9876 %1").arg(run.webUrl());
          std::printf(
              "runlab: Plenvik (pid %lld) runs with the helper as this user; connections use proxy "
              "mode\n"
              "runlab: once connected, fetch a page through the node with:\n"
              "runlab:   %s   (the node server's log, %s/hive.log, shows its stream session)\n",
              qint64(plenvik.processId()), qPrintable(fetch), qPrintable(QDir(dir).absolutePath()));
        }
        std::fflush(stdout);
        if (!ready.isEmpty()) {
          QFile f(ready);
          if (f.open(QIODevice::WriteOnly)) f.write(fetch.toUtf8() + "\n");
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
    std::printf(mode == e2e::RunLab::Mode::Namespaces
                    ? "runlab: stopping the helper, the backend and the network lab\n"
                    : "runlab: stopping the helper, the backend and the node server\n");
    std::fflush(stdout);
  }
  if (!ready.isEmpty()) QFile::remove(ready);
  return code;
}

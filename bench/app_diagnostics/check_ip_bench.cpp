// The check-IP page's target measurement against the network lab (root): two TLS listeners on
// port 443, one that answers at once (white.test, at the web server's address) and one that
// waits 50 ms before its handshake (other.test), measured in turn by probeTarget while the
// page's dotted map animates its marker in an offscreen window, on the same thread. It prints,
// over the rounds, the median and the spread of each and the added time (the delayed target's
// median minus the direct one's): the measurement is good when that is 50 ms within ±5.
//
// Run (root; a built tree): build/cmake/bench/bin/check_ip_bench [rounds, default 20]
// It builds the lab, then starts itself inside the lab's client namespace (`ip netns exec`,
// which also gives it the lab's resolver) to measure.

#include "netlab.h"

#include "app/diagnostics/check_ip.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_Shell();
extern void qml_register_types_Plenvik_Screens();

namespace {

constexpr const char* kLabCa = "PLENVIK_CHECK_IP_BENCH_CA";  // set inside the client namespace
constexpr int kAddedMs = 50;

constexpr const char* kScene = R"(
import QtQuick
import Plenvik.Screens
Rectangle {
    width: 420; height: 240
    color: "#0E1A2B"
    CheckIpIndicator { width: 420; latitude: 34.05; longitude: -118.24 }
}
)";

struct Spread {
  double median = 0, low = 0, high = 0;
  int failed = 0;
};

Spread spreadOf(std::vector<int> times, int failed) {
  Spread s;
  s.failed = failed;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  s.low = times.front();
  s.high = times.back();
  return s;
}

// Inside the client namespace: the measurement while the marker animates.
int measure(int rounds) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable(kLabCa)));
  QSslConfiguration::setDefaultConfiguration(config);

  qml_register_types_Plenvik_Core();
  qml_register_types_Plenvik_Shell();
  qml_register_types_Plenvik_Screens();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.resize(420, 240);
  QQmlComponent component(&engine);
  component.setData(kScene, QUrl(QStringLiteral("qrc:/check_ip_bench.qml")));
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  root->setParentItem(window.contentItem());
  window.show();
  int frames = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });

  std::vector<int> direct, delayed;
  int directFailed = 0, delayedFailed = 0;
  QElapsedTimer wall;
  wall.start();
  for (int i = 0; i < rounds; ++i) {
    if (auto t = QCoro::waitFor(app::probeTarget({"Direct", "white.test", 443, true})))
      direct.push_back(*t);
    else
      ++directFailed;
    if (auto t = QCoro::waitFor(app::probeTarget({"Delayed", "other.test", 443, false})))
      delayed.push_back(*t);
    else
      ++delayedFailed;
  }
  const double seconds = wall.elapsed() / 1000.0;
  const Spread d = spreadOf(direct, directFailed);
  const Spread l = spreadOf(delayed, delayedFailed);
  std::printf("rounds %d, frames while measuring %.0f per second\n", rounds, frames / seconds);
  std::printf("direct target:   median %.0f ms (%.0f-%.0f), %d failed\n", d.median, d.low, d.high,
              d.failed);
  std::printf("+%d ms target:   median %.0f ms (%.0f-%.0f), %d failed\n", kAddedMs, l.median, l.low,
              l.high, l.failed);
  const double added = l.median - d.median;
  std::printf("added time measured: %.0f ms (goal %d ms within ±5): %s\n", added, kAddedMs,
              std::abs(added - kAddedMs) <= 5 ? "within" : "outside");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!qEnvironmentVariableIsEmpty(kLabCa)) return measure(rounds);

  const QString why = coretest::NetLab::unavailableReason();
  if (!why.isEmpty()) {
    std::fprintf(stderr, "check_ip_bench: %s\n", qPrintable(why));
    return 2;
  }
  coretest::NetLab lab;
  // white.test's listener answers at once; other.test's waits before its handshake.
  struct Listener {
    const char* address;
    const char* host;
    int delayMs;
  };
  for (const Listener& l : {Listener{"203.0.113.10", "white.test", 0},
                            Listener{"203.0.113.12", "other.test", kAddedMs}}) {
    const QString ready = lab.path(QStringLiteral("tls-%1.ready").arg(l.address));
    lab.start(lab.internet, QStringLiteral(PLENVIK_NETLAB),
              {"tls", "--listen", l.address, "--port", "443", "--host", l.host, "--delay-ms",
               QString::number(l.delayMs), "--ca-cert", PLENVIK_TEST_PKI "/ca.pem", "--ca-key",
               PLENVIK_TEST_PKI "/ca.key", "--ready", ready});
    for (int i = 0; i < 500 && !QFile::exists(ready); ++i) QThread::msleep(20);
    if (!QFile::exists(ready)) {
      std::fprintf(stderr, "check_ip_bench: the listener at %s did not start\n", l.address);
      return 1;
    }
  }
  int code = -1;
  const QString out = lab.run(lab.client, QStringLiteral("env"),
                              {QStringLiteral("%1=%2").arg(kLabCa, PLENVIK_TEST_PKI "/ca.pem"),
                               QCoreApplication::applicationFilePath(), QString::number(rounds)},
                              &code, 600000);
  std::fputs(out.toUtf8().constData(), stdout);
  return code;
}

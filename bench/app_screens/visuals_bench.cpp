// The home visuals (the glow button around the spinning dashed ring, and the dotted world map
// with its pulsing marker) in an offscreen 420 x 720 window:
//   BM_SpinningRingFrame  one frame (the ring's step, then the scene rendered) while it spins;
//   BM_HiddenWindowIdle   a second of the event loop with the window hidden and the ring set to
//                         spin: the CPU time taken and the ring's paints (both should stay ~0);
//   BM_VisibleWindowSpin  the same second with the window shown, for comparison.
// Run: build/cmake/bench/bin/visuals_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "app/core/service_locator.h"
#include "app/screens/visuals/painted_visuals.h"
#include "app/shell/app_root.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_Shell();
extern void qml_register_types_Plenvik_Screens();

namespace {

constexpr const char* kScene = R"(
import QtQuick
import Plenvik.Screens
Rectangle {
    width: 420; height: 720
    color: "#0E1A2B"
    GlowButton {
        x: 135; y: 120
        glowColor: "#F76525"
        blurRadius: 20
        ConnectRing {
            objectName: "ring"
            anchors.centerIn: parent
            color: "#F76525"; size: 140; strokeWidth: 10; dashCount: 12; spinning: true
        }
    }
    CheckIpIndicator { y: 420; width: 420; latitude: 34.05; longitude: -118.24 }
}
)";

struct Scene {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
  app::DashedRing* ring = nullptr;

  Scene() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(420, 720);
    QQmlComponent component(&engine);
    component.setData(kScene, QUrl(QStringLiteral("qrc:/visuals_bench.qml")));
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) qFatal("%s", qPrintable(component.errorString()));
    root->setParentItem(window.contentItem());
    for (QQuickItem* item : root->findChildren<QQuickItem*>())
      if (auto* r = qobject_cast<app::DashedRing*>(item)) ring = r;
  }
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_SpinningRingFrame(benchmark::State& state) {
  Scene scene;
  scene.window.show();
  for (auto _ : state) {
    scene.ring->ticker().step();
    scene.ring->update();
    const QImage frame = scene.window.grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
  }
  state.counters["ticking"] = scene.ring->ticking() ? 1 : 0;
}
BENCHMARK(BM_SpinningRingFrame)->Unit(benchmark::kMillisecond);

// Runs the event loop (sleeping while nothing happens) for `ms`.
void runLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void idleSecond(benchmark::State& state, bool visible) {
  Scene scene;
  app::service<app::RootStatus>().hideSplash();
  app::service<app::RootStatus>().setWindowVisible(visible);
  if (visible) scene.window.show();
  runLoopFor(200);
  double cpu = 0;
  int paints = 0;
  for (auto _ : state) {
    const int before = scene.ring->paintCount();
    const double start = cpuSeconds();
    runLoopFor(1000);
    cpu += cpuSeconds() - start;
    paints += scene.ring->paintCount() - before;
  }
  state.counters["cpu_percent"] = benchmark::Counter(100.0 * cpu / state.iterations());
  state.counters["ring_paints_per_s"] =
      benchmark::Counter(static_cast<double>(paints) / state.iterations());
  state.counters["ticking"] = scene.ring->ticking() ? 1 : 0;
  app::service<app::RootStatus>().setWindowVisible(true);
}

void BM_HiddenWindowIdle(benchmark::State& state) { idleSecond(state, false); }
BENCHMARK(BM_HiddenWindowIdle)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VisibleWindowSpin(benchmark::State& state) { idleSecond(state, true); }
BENCHMARK(BM_VisibleWindowSpin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  qml_register_types_Plenvik_Core();
  qml_register_types_Plenvik_Shell();
  qml_register_types_Plenvik_Screens();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

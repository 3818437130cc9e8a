// Time from a tap of the home screen's connect control to the status word "connected": the
// home screen's state with the real connection service, a signed-in user with plan time and a
// selected node, a stand-in host end of the tunnel bridge whose tunnel is up at the first
// status poll, and the internet verification through the development stack's internet-test
// hosts with the on-fail action "disconnect" (so the action waits for it).
// bench/app_screens/run.sh starts the stack and points the client at it.

#include "bench/support/connection_rig.h"

#include "app/core/service_locator.h"
#include "app/screens/home/home_screen_state.h"
#include "app/shell/state_providers.h"

#include "platform/config/settings.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

class BenchUser : public app::UserModel {
 public:
  BenchUser() {
    record.token = QStringLiteral("bench-token");
    record.flow = std::nullopt;
  }
  app::UserRecord record;
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
  app::Milliseconds remainingPlanTime() const override { return app::Milliseconds(86400000); }
};

// The one node the benchmark connects to.
class OneNode : public app::ConnectionEnvironment {
 public:
  std::optional<Json> selectedNode() const override {
    return Json{{"ip", "127.0.1.1"},
                {"port", "443"},
                {"host", "us-1.nodes.plenvik.test"},
                {"name", "US 1"}};
  }
};

struct World {
  platform::ChannelRegistry registry;
  std::shared_ptr<app::TunnelConnectionService> service;
  bool haveTests = false;
  QElapsedTimer timer;
};
World* g_world = nullptr;

void TapToConnected(benchmark::State& state) {
  if (!g_world || !g_world->haveTests) {
    state.SkipWithError("no stack: run bench/app_screens/run.sh");
    return;
  }
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<app::HomeScreenState>();
    home->classBegin();
    home->componentComplete();
    // The tap guard's window after the screen's creation.
    const qint64 settleUntil = g_world->timer.elapsed() + 150;
    while (g_world->timer.elapsed() < settleUntil)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    state.ResumeTiming();
    const qint64 start = g_world->timer.nsecsElapsed();
    home->onConnectPressed();
    const qint64 limit = qint64(15) * 1000 * 1000 * 1000;
    while (!(home->statusWord() == QLatin1String("connected") && !home->busy()) &&
           g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const qint64 end = g_world->timer.nsecsElapsed();
    if (home->statusWord() != QLatin1String("connected")) ++failed;
    state.SetIterationTime(double(end - start) / 1e9);
    state.PauseTiming();
    // Down again for the next tap.
    bool off = false;
    auto down = [&]() -> QCoro::Task<> {
      co_await g_world->service->disconnect(true);
      off = true;
    };
    auto task = down();
    while (!off || g_world->service->internetTestRuns() > 0)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    home.reset();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("some taps did not end connected");
}

}  // namespace

BENCHMARK(TapToConnected)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QString error;
  if (!platform::Settings::instance().loadFromArguments(application.arguments(), &error)) {
    fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  World world;
  g_world = &world;
  world.timer.start();
  const benchrig::Devstack stack = benchrig::readDevstack();
  world.haveTests = !stack.tests.isEmpty();
  benchrig::installStandInHost(world.registry);
  benchrig::installServices(world.registry);
  app::StateProvider<app::UserModel>::setFactory([] { return std::make_unique<BenchUser>(); });
  world.service = std::make_shared<app::TunnelConnectionService>();
  world.service->setEnvironment(std::make_shared<OneNode>());
  app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(world.service);
  benchrig::applyInternetTest(*world.service, stack.tests, "disconnect");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.service.reset();
  return 0;
}

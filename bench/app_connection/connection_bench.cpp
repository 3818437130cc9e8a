// Connect latency of the connection service: from "on" sent to the internet verified through
// the development stack's internet-test hosts (HTTPS, a new connection per test), with a
// stand-in host end of the bridge whose tunnel is up at the first status poll. Three cases:
// the first test address answers; the first is down, so the second, started one second
// later, decides; the address remembered for the node is rechecked (a reconnect to the same
// node). And a mode change of the routing-mode page while connected, from the tap to the
// tunnel up again in the new mode. bench/app_connection/run.sh starts the stack and points the
// client at it.

#include "bench/support/connection_rig.h"

#include "app/connection/routing_mode_page.h"
#include "app/connection/routing_modes.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "platform/preferences/preferences.h"

#include "platform/config/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct World {
  platform::ChannelRegistry registry;
  std::shared_ptr<app::TunnelConnectionService> service;
  QStringList tests;  // the stack's internet-test addresses
  QString control;
  qint64 onAtNs = 0;
  QElapsedTimer timer;
};
World* g_world = nullptr;

void control(const QString& path, const Json& body) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(g_world->control + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(body.dump()));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  reply->deleteLater();
}

// One connect from a tunnel that is down; the time from "on" to verified.
void ConnectToVerified(benchmark::State& state, bool firstDown, bool remembered) {
  if (!g_world || g_world->tests.isEmpty()) {
    state.SkipWithError("no stack: run bench/app_connection/run.sh");
    return;
  }
  auto& service = *g_world->service;
  control(QStringLiteral("/control/host"), Json{{"host", "nettest1"}, {"down", firstDown}});
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service.setTunnelUp(false);
    if (!remembered) service.setPingMap(Json::object());
    state.ResumeTiming();
    const qint64 start = g_world->timer.nsecsElapsed();
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      co_await service.connect(false);
      done = true;
    };
    auto task = run();
    const qint64 limit = qint64(10) * 1000 * 1000 * 1000;
    while (!(done && service.internetState() == 1) && g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const qint64 verifiedAt = g_world->timer.nsecsElapsed();
    if (service.internetState() != 1) ++failed;
    state.SetIterationTime(double(verifiedAt - g_world->onAtNs) / 1e9);
    // The verification's last pause ends before the next connect starts.
    while (service.internetTestRuns() > 0 && g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  control(QStringLiteral("/control/host"), Json{{"host", "nettest1"}, {"down", false}});
  if (failed) state.SkipWithError("some connects were not verified");
}
void FirstTestAddressAnswers(benchmark::State& state) { ConnectToVerified(state, false, false); }
void FirstTestAddressDown(benchmark::State& state) { ConnectToVerified(state, true, false); }
void RememberedAddressRechecked(benchmark::State& state) { ConnectToVerified(state, false, true); }

// A tap on another mode of the routing-mode page while connected: from the tap to the tunnel
// up again in the new mode with the internet verified (the mode's rules sent, the tunnel
// switched off and on, the verification). Global and split mode in turn.
void ModeTapToTunnelUpAgain(benchmark::State& state) {
  if (!g_world || g_world->tests.isEmpty()) {
    state.SkipWithError("no stack: run bench/app_connection/run.sh");
    return;
  }
  auto& service = *g_world->service;
  auto& locator = app::ServiceLocator::instance();
  locator.setAllowReassignment(true);
  locator.registerSingleton<app::ConnectionService>(g_world->service);
  if (!locator.find<app::PreferenceStore>())
    locator.registerSingleton(
        std::make_shared<app::PreferenceStore>(std::make_unique<platform::MemoryPreferences>()));
  app::service<app::RemoteConfig>().routingModes =
      Json{{"split_app", false}, {"split_domain", "dynamic"}};
  app::applySplitSettings();
  app::RoutingModePageState page;
  page.classBegin();
  page.componentComplete();
  page.setNotShowAgain(true);
  const qint64 limit = qint64(10) * 1000 * 1000 * 1000;
  auto waitUntil = [&](const std::function<bool()>& done) {
    const qint64 start = g_world->timer.nsecsElapsed();
    while (!done() && g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
  };
  // Connected in global mode first.
  service.applyModeEntry(QStringLiteral("global_tun"));
  bool connected = false;
  auto first = [&]() -> QCoro::Task<> {
    co_await service.connect(false);
    connected = true;
  };
  auto firstTask = first();
  waitUntil([&] { return connected && service.internetState() == 1; });
  int failed = 0;
  bool split = false;
  for (auto _ : state) {
    split = !split;
    const QString target =
        split ? QStringLiteral("split_tun_domain_included") : QStringLiteral("global_tun");
    const qint64 start = g_world->timer.nsecsElapsed();
    page.chooseMode(target);
    // Up again means after a new "on" reached the host.
    const bool up = waitUntil([&] {
      return !page.applying() && g_world->onAtNs > start && service.tunnelUp() &&
             service.internetState() == 1 && service.routingModeKey() == target;
    });
    if (!up) ++failed;
    state.SetIterationTime(double(g_world->timer.nsecsElapsed() - start) / 1e9);
    waitUntil([&] { return service.internetTestRuns() == 0; });
  }
  if (failed) state.SkipWithError("some mode changes did not bring the tunnel up again");
}

}  // namespace

BENCHMARK(ModeTapToTunnelUpAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(FirstTestAddressAnswers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(FirstTestAddressDown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(RememberedAddressRechecked)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QString error;
  if (!platform::Settings::instance().loadFromArguments(application.arguments(), &error)) {
    fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  World world;
  g_world = &world;
  world.timer.start();
  const benchrig::Devstack stack = benchrig::readDevstack();
  world.control = stack.control;
  world.tests = stack.tests;
  benchrig::installStandInHost(world.registry,
                               [] { g_world->onAtNs = g_world->timer.nsecsElapsed(); });
  benchrig::installServices(world.registry);
  world.service = std::make_shared<app::TunnelConnectionService>();
  benchrig::applyInternetTest(*world.service, world.tests, "none");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.service.reset();
  return 0;
}

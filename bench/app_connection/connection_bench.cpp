// Connect latency of the connection service: from "on" sent to the internet verified through
// the development stack's internet-test hosts (HTTPS, a new connection per test), with a
// stand-in host end of the bridge whose tunnel is up at the first status poll. Three cases:
// the first test address answers; the first is down, so the second, started one second
// later, decides; the address remembered for the node is rechecked (a reconnect to the same
// node). bench/app_connection/run.sh starts the stack and points the client at it.

#include "app/backend/backend_setup.h"
#include "app/connection/connection_service.h"
#include "app/connection/connection_setup.h"
#include "app/connection/routing_modes.h"
#include "app/core/app_config.h"
#include "app/core/toolkit.h"

#include "platform/channel/method_channel.h"
#include "platform/config/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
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
    if (!remembered) service.pingMap = Json::object();
    state.ResumeTiming();
    const qint64 start = g_world->timer.nsecsElapsed();
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      co_await service.connect(false);
      done = true;
    };
    auto task = run();
    const qint64 limit = qint64(10) * 1000 * 1000 * 1000;
    while (!(done && service.internetState == 1) && g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const qint64 verifiedAt = g_world->timer.nsecsElapsed();
    if (service.internetState != 1) ++failed;
    state.SetIterationTime(double(verifiedAt - g_world->onAtNs) / 1e9);
    // The verification's last pause ends before the next connect starts.
    while (service.testRunCount > 0 && g_world->timer.nsecsElapsed() - start < limit)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  control(QStringLiteral("/control/host"), Json{{"host", "nettest1"}, {"down", false}});
  if (failed) state.SkipWithError("some connects were not verified");
}
void FirstTestAddressAnswers(benchmark::State& state) { ConnectToVerified(state, false, false); }
void FirstTestAddressDown(benchmark::State& state) { ConnectToVerified(state, true, false); }
void RememberedAddressRechecked(benchmark::State& state) { ConnectToVerified(state, false, true); }

}  // namespace

BENCHMARK(FirstTestAddressAnswers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(FirstTestAddressDown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(RememberedAddressRechecked)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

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
  const QString info = qEnvironmentVariable("PLENVIK_BENCH_DEVSTACK");
  if (!info.isEmpty()) {
    QFile f(info);
    if (f.open(QIODevice::ReadOnly)) {
      const Json d = app::parseJson(f.readAll());
      world.control = app::toQString(d["control"]);
      for (const Json& h : d["hosts"])
        if (app::toQString(h["name"]).startsWith(QLatin1String("nettest")))
          world.tests << app::toQString(h["https"]) + QStringLiteral("/generate_204");
    }
    app::installTrustedRoot();
  }
  // The host end: "on" answers "0", the tunnel is up at the first status poll.
  platform::MethodChannel* host = world.registry.hostChannel(app::kVpnChannelName);
  auto up = std::make_shared<bool>(false);
  host->setMethodCallHandler([up](const platform::MethodCall& call, platform::MethodResult result) {
    if (call.method == QLatin1String("on")) {
      g_world->onAtNs = g_world->timer.nsecsElapsed();
      *up = true;
      result.success(QStringLiteral("0"));
    } else if (call.method == QLatin1String("get_status")) {
      result.success(*up);
    } else {
      if (call.method == QLatin1String("off")) *up = false;
      result.success();
    }
  });
  app::Toolkit::instance().attach(nullptr, nullptr, &world.registry);
  app::installBackendServices();
  app::installConnectionServices();
  app::setPacketTunnelExtensionForTests(false);
  world.service = std::make_shared<app::TunnelConnectionService>();
  Json test = {{"status", "true"}, {"on_fail_action", "none"}, {"domains", Json::array()}};
  for (const QString& t : world.tests) test["domains"].push_back(app::toStd(t));
  app::RemoteConfig::instance().keyMap.insert(QStringLiteral("internet_test_status"), app::toQString(test.dump()));
  world.service->applyRemoteSettings();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.service.reset();
  return 0;
}

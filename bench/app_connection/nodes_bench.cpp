// The node catalogue and the region test:
// - LoadNodeList/N: one node list of N nodes (3 types, 60 countries, 4 regions each) as the
//   backend sends it: parsed, grouped by type and region, the regions of every type sorted
//   and grouped by country, the masked names built, and the list sealed with the application
//   key and written to a file as the secure store keeps it.
// - ProbeRegion200: a region test over 200 nodes, all probed at once over TLS against one
//   local TLS server with the nodes' certificate that answers after 5 to 400 ms. Reports the
//   time from the start to the first pick, to the last answer, and the longest pause of the
//   event loop (a 5 ms timer on the main thread) while the probes ran.

#include "app/connection/node_state_service.h"
#include "app/core/clock.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "devstack/hive/certs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

QByteArray nodeListText(int count) {
  static const char* types[] = {"free", "regular", "vip"};
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    const int country = i % 60, region = (i / 60) % 4;
    const std::string key =
        "c" + std::to_string(country) + (region ? "_r" + std::to_string(region) : "");
    list.push_back(Json{{"id", "n" + std::to_string(i)},
                        {"name", "Node " + std::to_string(i)},
                        {"mode", types[i % 3]},
                        {"host", "n" + std::to_string(i) + ".nodes.example"},
                        {"ip", "198.51.100." + std::to_string(i % 250)},
                        {"status_ip", ""},
                        {"port", "443"},
                        {"region", key},
                        {"max_online", "500"},
                        {"isp", "exampletel, othernet"},
                        {"disable", i % 17 == 0 ? "true" : "false"},
                        {"status", "online"}});
  }
  return QByteArray::fromStdString(Json{{"status", "ok"}, {"node_list", list}}.dump());
}

void LoadNodeList(benchmark::State& state) {
  const QByteArray text = nodeListText(static_cast<int>(state.range(0)));
  app::RegionWeights weights;
  for (int c = 0; c < 60; ++c) weights.insert(QStringLiteral("c%1").arg(c), c % 9);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("nodes"));
  for (auto _ : state) {
    const Json answer = app::parseJson(text);
    const Json list = app::nodesOfAnswer(answer, false);
    const app::NodeCatalogue catalogue = app::groupNodes(list);
    for (const QString& type : catalogue.enabled.keys())
      benchmark::DoNotOptimize(app::regionsByCountry(catalogue, weights, type));
    benchmark::DoNotOptimize(app::buildMaskedNames(catalogue, weights));
    QSaveFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(app::encryptWithAppKey(QString::fromStdString(list.dump())).toUtf8());
    out.commit();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoadNodeList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The node code's view of the tunnel: down, and every pick applies at once.
class BenchTunnel : public app::NodeTunnel {
 public:
  bool tunnelUp() const override { return false; }
  bool usesProxy() const override { return false; }
  bool reconnecting() const override { return false; }
  quint64 beginReconnect() override { return 1; }
  void endReconnect(quint64) override {}
  QCoro::Task<> connect(bool) override { co_return; }
  QCoro::Task<> disconnect(bool) override { co_return; }
  QCoro::Task<> applyNode(std::optional<app::Node>) override {
    if (!picked) picked = timer.nsecsElapsed();
    co_return;
  }
  QCoro::Task<> refreshIsp(std::optional<app::Milliseconds>) override { co_return; }
  QCoro::Task<> lookupPublicIp(std::optional<app::Milliseconds>) override { co_return; }
  QString publicIp() const override { return QStringLiteral("203.0.113.10"); }
  QString isp() const override { return QStringLiteral("Example Telecom"); }
  QString ispKeyword() const override { return QStringLiteral("exampletel"); }
  void notifyListeners() override {}
  QElapsedTimer timer;
  qint64 picked = 0;
};

class SilentUi : public app::RegionTestUi {
 public:
  struct Progress : app::RegionTestUi::Progress {
    QCoro::Task<QVariant> show(QPointer<QObject>, QString, QString) override {
      co_await closed.wait();
      co_return QVariant();
    }
    void close() override { closed.set(); }
    app::AsyncEvent closed;
  };
  std::unique_ptr<app::RegionTestUi::Progress> makeProgress() override {
    return std::make_unique<Progress>();
  }
  QCoro::Task<QVariant> planPrompt(QPointer<QObject>, bool, QString) override {
    co_return QVariant();
  }
  void openRoute(QPointer<QObject>, QString, QVariantMap) override {}
  void popRoute(QPointer<QObject>) override {}
  void showNoServer(QPointer<QObject>) override {}
  void refreshTray() override {}
};

void ProbeRegion200(benchmark::State& state) {
  const std::string host = "probe.nodes.example";
  const auto ca = plenvik::hive::makeCa("bench CA");
  const auto issued = plenvik::hive::issue(ca, host, {"127.0.0.1"});
  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  trust.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.cert)));
  QSslConfiguration::setDefaultConfiguration(trust);
  QSslConfiguration config = trust;
  config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(issued.cert)));
  config.setPrivateKey(QSslKey(QByteArray::fromStdString(issued.key), QSsl::Ec));
  QSslServer server;
  server.setSslConfiguration(config);
  server.setMaxPendingConnections(512);
  server.listen(QHostAddress::LocalHost, 0);
  int served = 0;
  QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
    while (auto* s = static_cast<QSslSocket*>(server.nextPendingConnection())) {
      QObject::connect(s, &QSslSocket::readyRead, s, [s, &served, host] {
        if (!s->readAll().endsWith("\r\n\r\n")) return;
        const int delay = 5 + (served++ * 37) % 400;
        QTimer::singleShot(delay, s, [s, host, delay] {
          s->write("HTTP/1.1 200 OK\r\n\r\n" +
                   QByteArray::fromStdString(
                       Json{{"t", host}, {"delay", std::to_string(delay)}}.dump()));
          s->disconnectFromHost();
        });
      });
      QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
    }
  });

  for (auto _ : state) {
    auto tunnel = std::make_shared<BenchTunnel>();
    app::ConnectionNodeState nodes;
    QObject root;
    nodes.tunnel = [tunnel] { return std::shared_ptr<app::NodeTunnel>(tunnel); };
    nodes.ui = std::make_unique<SilentUi>();
    nodes.rootContext = [&root]() -> QObject* { return &root; };
    QList<app::NodePtr> list;
    for (int i = 0; i < 200; ++i) {
      auto n = std::make_shared<app::Node>();
      n->id = QStringLiteral("n%1").arg(i);
      n->type = QStringLiteral("free");
      n->region = QStringLiteral("us");
      n->host = QString::fromStdString(host);
      n->ip = n->statusIp = QStringLiteral("127.0.0.1");
      n->port = QString::number(server.serverPort());
      list << n;
    }
    qint64 lastAnswer = 0, longestPause = 0, lastBeat = 0;
    QTimer beat;
    tunnel->timer.start();
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = tunnel->timer.nsecsElapsed();
      if (lastBeat) longestPause = std::max(longestPause, now - lastBeat);
      lastBeat = now;
    });
    beat.start(5);
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      const QString type = QStringLiteral("free"), region = QStringLiteral("us");
      co_await nodes.testRegion(type, region, list, &root);
      done = true;
    };
    auto task = run();
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
      if (!lastAnswer) {
        int answered = 0;
        for (const auto& n : list) answered += n->rttMs.has_value() || n->probeError.has_value();
        if (answered == 200) lastAnswer = tunnel->timer.nsecsElapsed();
      }
    }
    beat.stop();
    state.SetIterationTime(static_cast<double>(tunnel->picked) / 1e9);
    state.counters["first_pick_ms"] = static_cast<double>(tunnel->picked) / 1e6;
    state.counters["all_answered_ms"] = static_cast<double>(lastAnswer) / 1e6;
    state.counters["longest_loop_pause_ms"] = static_cast<double>(longestPause) / 1e6;
    int ok = 0;
    for (const auto& n : list) ok += n->rttMs.has_value();
    state.counters["answered"] = ok;
  }
}
BENCHMARK(ProbeRegion200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

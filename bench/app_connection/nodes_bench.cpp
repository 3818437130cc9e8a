// The node catalogue and the region test:
// - LoadNodeList/N: one node list of N nodes (3 types, 60 countries, 4 regions each) as the
//   backend sends it: parsed, the list taken from the answer, grouped by type and region, the
//   regions of every type sorted and grouped by country, the masked names built, and the list
//   printed, sealed with the application key and written to a file as the secure store keeps
//   it. Each phase's mean is a counter of its own (the write is the file system's: a replace
//   that reaches the disk).
// - ProbeRegion200: a region test over 200 nodes, all probed at once over TLS against one
//   local TLS server with the nodes' certificate that answers after 5 to 404 ms; the server
//   runs on threads of its own, so that its handshakes share neither the client's thread nor
//   one thread among themselves (two hundred nodes are two hundred machines).
//   Reports the time from the start to the first pick, to the last answer, the time of one
//   probe alone against the slowest answer (404 ms) and the ratio of the two, and the longest
//   pause of the event loop (the lateness of a 5 ms timer on the main thread, on the clock the
//   stall watchdog reads) while the probes ran.

#include "app/connection/node_probe.h"
#include "app/connection/node_state_service.h"
#include "app/connection/probe_transport.h"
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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <functional>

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
  enum Phase { kParse, kList, kGroup, kSort, kMasked, kDump, kSeal, kWrite, kPhases };
  static const char* const names[kPhases] = {"parse_ms",  "list_ms", "group_ms", "sort_ms",
                                             "masked_ms", "dump_ms", "seal_ms",  "write_ms"};
  qint64 spent[kPhases] = {};
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    qint64 last = 0;
    const auto lap = [&](Phase phase) {
      const qint64 now = timer.nsecsElapsed();
      spent[phase] += now - last;
      last = now;
    };
    Json answer = app::parseJson(text);
    lap(kParse);
    const Json list = app::nodesOfAnswer(std::move(answer), false);
    lap(kList);
    const app::NodeCatalogue catalogue = app::groupNodes(list);
    lap(kGroup);
    for (const QString& type : catalogue.enabled.keys())
      benchmark::DoNotOptimize(app::regionsByCountry(catalogue, weights, type));
    lap(kSort);
    benchmark::DoNotOptimize(app::buildMaskedNames(catalogue, weights));
    lap(kMasked);
    const QString stored = QString::fromStdString(list.dump());
    lap(kDump);
    const QByteArray sealed = app::encryptWithAppKey(stored).toUtf8();
    lap(kSeal);
    QSaveFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(sealed);
    out.commit();
    lap(kWrite);
  }
  for (int p = 0; p < kPhases; ++p)
    state.counters[names[p]] = double(spent[p]) / 1e6 / double(state.iterations());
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

// The nodes' TLS servers, on threads of their own (as two hundred nodes are two hundred
// machines, so that the server side is not what the test waits for): one thread accepts and
// hands each connection to the next of eight serving threads, which do its handshake and
// answer after the next delay of 5 to 404 ms (or the fixed delay when one is set).
class NodeServer {
 public:
  NodeServer(std::string host, QSslConfiguration config)
      : host_(std::move(host)), config_(std::move(config)) {
    for (auto& t : serving_) {
      t = std::make_unique<QThread>();
      t->start();
    }
    context_.moveToThread(&accepting_);
    accepting_.start();
    QMetaObject::invokeMethod(
        &context_, [this] { listen(); }, Qt::BlockingQueuedConnection);
  }
  ~NodeServer() {
    QMetaObject::invokeMethod(
        &context_, [this] { acceptor_.reset(); }, Qt::BlockingQueuedConnection);
    accepting_.quit();
    accepting_.wait();
    for (auto& t : serving_) {
      t->quit();
      t->wait();
    }
  }
  quint16 port() const { return port_; }
  void setFixedDelay(int ms) { fixed_ = ms; }
  // From now on, when the last request arrived (ms).
  void startClock() {
    epoch_.start();
    lastRequestNs_ = 0;
  }
  double lastRequestMs() const { return double(lastRequestNs_.load()) / 1e6; }

 private:
  class Acceptor : public QTcpServer {
   public:
    std::function<void(qintptr)> take;

   protected:
    void incomingConnection(qintptr descriptor) override { take(descriptor); }
  };

  void listen() {
    acceptor_ = std::make_unique<Acceptor>();
    acceptor_->take = [this](qintptr descriptor) {
      QThread* thread = serving_[next_++ % serving_.size()].get();
      auto* s = new QSslSocket();
      s->moveToThread(thread);
      QMetaObject::invokeMethod(s, [this, s, descriptor] { serve(s, descriptor); });
    };
    acceptor_->setListenBacklogSize(1024);
    acceptor_->listen(QHostAddress::LocalHost, 0);
    port_ = acceptor_->serverPort();
  }

  void serve(QSslSocket* s, qintptr descriptor) {
    QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
    QObject::connect(s, &QSslSocket::readyRead, s, [this, s] {
      if (!s->readAll().endsWith("\r\n\r\n")) return;
      const qint64 at = epoch_.nsecsElapsed();
      for (qint64 seen = lastRequestNs_;
           at > seen && !lastRequestNs_.compare_exchange_weak(seen, at);) {
      }
      const int delay = fixed_ > 0 ? fixed_.load() : 5 + (served_++ * 37) % 400;
      QTimer::singleShot(delay, Qt::PreciseTimer, s, [s, host = host_, delay] {
        s->write(
            "HTTP/1.1 200 OK\r\n\r\n" +
            QByteArray::fromStdString(Json{{"t", host}, {"delay", std::to_string(delay)}}.dump()));
        s->disconnectFromHost();
      });
    });
    s->setSocketDescriptor(descriptor);
    s->setSslConfiguration(config_);
    s->startServerEncryption();
  }

  std::string host_;
  QSslConfiguration config_;
  QThread accepting_;
  QObject context_;
  std::array<std::unique_ptr<QThread>, 8> serving_;
  std::unique_ptr<Acceptor> acceptor_;
  std::atomic<quint16> port_{0};
  std::atomic<int> fixed_{0};
  std::atomic<int> served_{0};
  std::size_t next_ = 0;
  QElapsedTimer epoch_;
  std::atomic<qint64> lastRequestNs_{0};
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
  NodeServer server(host, config);
  const auto makeNode = [&](int i) {
    auto n = std::make_shared<app::Node>();
    n->id = QStringLiteral("n%1").arg(i);
    n->type = QStringLiteral("free");
    n->region = QStringLiteral("us");
    n->host = QString::fromStdString(host);
    n->ip = n->statusIp = QStringLiteral("127.0.0.1");
    n->port = QString::number(server.port());
    return n;
  };
  const auto runUntil = [](const bool& done) {
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  };

  for (auto _ : state) {
    auto tunnel = std::make_shared<BenchTunnel>();
    app::ConnectionNodeState nodes;
    QObject root;
    nodes.tunnel = [tunnel] { return std::shared_ptr<app::NodeTunnel>(tunnel); };
    nodes.ui = std::make_unique<SilentUi>();
    nodes.rootContext = [&root]() -> QObject* { return &root; };
    // One probe alone against the slowest answer first.
    server.setFixedDelay(404);
    qint64 single = 0;
    {
      bool done = false;
      QElapsedTimer alone;
      alone.start();
      auto probe = [&]() -> QCoro::Task<> {
        co_await app::probeNode(makeNode(999), tunnel, [](const app::NodePtr&) {});
        single = alone.nsecsElapsed();
        done = true;
      };
      auto task = probe();
      runUntil(done);
    }
    server.setFixedDelay(0);

    QList<app::NodePtr> list;
    for (int i = 0; i < 200; ++i) list << makeNode(i);
    qint64 lastAnswer = 0, longestPause = 0, lastBeat = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    const qint64 beatMs = 5;
    tunnel->timer.start();
    server.startClock();
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = app::clock().boottimeNs();
      if (lastBeat) longestPause = std::max(longestPause, now - lastBeat - beatMs * 1000000);
      lastBeat = now;
    });
    beat.start(int(beatMs));
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      const QString type = QStringLiteral("free"), region = QStringLiteral("us");
      co_await nodes.testRegion(type, region, list, &root);
      done = true;
    };
    auto task = run();
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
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
    state.counters["last_request_ms"] = server.lastRequestMs();
    state.counters["single_probe_ms"] = static_cast<double>(single) / 1e6;
    state.counters["all_to_single"] = single ? double(lastAnswer) / double(single) : 0;
    state.counters["longest_loop_pause_ms"] = static_cast<double>(longestPause) / 1e6;
    state.counters["tls_contexts"] = app::service<app::ProbeTransport>().contextsBuilt();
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

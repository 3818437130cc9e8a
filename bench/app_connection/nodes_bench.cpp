// The node catalogue and the region test:
// - LoadNodeList/N: one node list of N nodes (3 types, 60 countries, 4 regions each) as the
//   backend sends it, through the code the client loads it with: parsed into the answer, the
//   list and the text it is stored as taken from the answer, grouped by type and region, the
//   regions of every type sorted and grouped by country, the masked names built, the stored
//   text sealed with the application key and handed to the encrypted file store, whose own
//   thread seals it again and replaces the file on the disk. The time is what the calling
//   thread (the window's, in the client) spends: the write counts as far as its hand-off
//   (`write_ms`); the write itself, on the store's thread, is waited for outside the timing and
//   reported as `background_write_ms`. Freeing the previous load's list and catalogue, as a
//   reload replaces them, is a phase too (`free_ms`). Each phase's mean is a counter of its own.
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
#include "platform/keychain/file_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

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

// The write as the client makes it: handed to the store's thread; notes when it was done.
struct WriteEnd {
  bool done = false;
  bool failed = false;
  qint64 atNs = 0;
};
QCoro::Task<> writeThrough(platform::EncryptedFileStore& store, QString key, QString value,
                           const QElapsedTimer* clock, WriteEnd* end, QEventLoop* loop) {
  try {
    co_await store.write(std::move(key), std::move(value));
  } catch (const platform::KeychainError&) {
    end->failed = true;
  }
  end->atNs = clock->nsecsElapsed();
  end->done = true;
  loop->quit();
}

void LoadNodeList(benchmark::State& state) {
  const QByteArray text = nodeListText(static_cast<int>(state.range(0)));
  app::RegionWeights weights;
  for (int c = 0; c < 60; ++c) weights.insert(QStringLiteral("c%1").arg(c), c % 9);
  QTemporaryDir dir;
  platform::EncryptedFileStore store(dir.path(), QStringLiteral("bench"));
  const QString key = QStringLiteral("nodes");
  enum Phase { kFree, kParse, kList, kGroup, kSort, kMasked, kSeal, kWrite, kPhases };
  static const char* const names[kPhases] = {"free_ms", "parse_ms",  "list_ms", "group_ms",
                                             "sort_ms", "masked_ms", "seal_ms", "write_ms"};
  qint64 spent[kPhases] = {};
  qint64 background = 0;
  QElapsedTimer timer;
  QEventLoop loop;
  std::optional<app::ApiResult> answer;
  std::optional<app::NodeListAnswer> nodes;
  std::optional<app::NodeCatalogue> catalogue;
  for (auto _ : state) {
    timer.start();
    qint64 last = 0;
    const auto lap = [&](Phase phase) {
      const qint64 now = timer.nsecsElapsed();
      spent[phase] += now - last;
      last = now;
    };
    // The previous load's list and catalogue go, as a reload replaces them.
    catalogue.reset();
    nodes.reset();
    answer.reset();
    lap(kFree);
    // As the client's HTTP exchange hands it over: an answer without "data" of its own is the
    // data, and the result keeps the text it was read from.
    answer.emplace(app::ApiResult::success(app::parseJson(text)));
    answer->answerText = text;
    answer->dataIsWholeAnswer = true;
    lap(kParse);
    nodes.emplace(app::nodeListOfAnswer(*answer, false));
    lap(kList);
    catalogue.emplace(app::groupNodes(nodes->list));
    lap(kGroup);
    for (const QString& type : catalogue->enabled.keys())
      benchmark::DoNotOptimize(app::regionsByCountry(*catalogue, weights, type));
    lap(kSort);
    benchmark::DoNotOptimize(app::buildMaskedNames(*catalogue, weights));
    lap(kMasked);
    const QString sealed = app::encryptUtf8WithAppKey(nodes->text);
    lap(kSeal);
    WriteEnd end;
    auto write = writeThrough(store, key, sealed, &timer, &end, &loop);
    lap(kWrite);
    const qint64 handedOver = last;
    state.PauseTiming();
    if (!end.done) loop.exec();
    state.ResumeTiming();
    if (end.failed) {
      state.SkipWithError("the store's write failed");
      break;
    }
    background += end.atNs - handedOver;
  }
  for (int p = 0; p < kPhases; ++p)
    state.counters[names[p]] = double(spent[p]) / 1e6 / double(state.iterations());
  state.counters["background_write_ms"] = double(background) / 1e6 / double(state.iterations());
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
// machines, so that the server side is not what the test waits for, nor what takes this
// machine's cores from the client): eight threads serve every connection (accept, handshake
// under one shared TLS context, the request), each answering after the next delay of 5 to
// 404 ms (or the fixed delay when one is set).
class NodeServer {
 public:
  NodeServer(std::string host, const std::string& cert, const std::string& key)
      : host_(std::move(host)), tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (auto& t : serving_) t = std::thread([this] { io_.run(); });
  }
  ~NodeServer() {
    io_.stop();
    for (auto& t : serving_) t.join();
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
  struct Session : std::enable_shared_from_this<Session> {
    Session(NodeServer& server, asio::ip::tcp::socket socket)
        : server(server), stream(std::move(socket), server.tls_), timer(stream.get_executor()) {}

    void start() {
      auto self = shared_from_this();
      stream.async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& e) {
        if (!e) self->readRequest();
      });
    }
    void readRequest() {
      auto self = shared_from_this();
      asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n",
                             [self](const asio::error_code& e, std::size_t) {
                               if (!e) self->answerLater();
                             });
    }
    void answerLater() {
      server.noteRequest();
      const int delay =
          server.fixed_ > 0 ? server.fixed_.load() : 5 + (server.served_++ * 37) % 400;
      answer = "HTTP/1.1 200 OK\r\n\r\n" +
               Json{{"t", server.host_}, {"delay", std::to_string(delay)}}.dump();
      timer.expires_after(std::chrono::milliseconds(delay));
      auto self = shared_from_this();
      timer.async_wait([self](const asio::error_code&) {
        asio::async_write(
            self->stream, asio::buffer(self->answer), [self](const asio::error_code&, std::size_t) {
              // The TLS close, then the connection's end.
              SSL_shutdown(self->stream.native_handle());
              asio::error_code ignored;
              self->stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
              self->stream.lowest_layer().close(ignored);
            });
      });
    }

    NodeServer& server;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    asio::steady_timer timer;
    std::string request, answer;
  };

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const asio::error_code& e, asio::ip::tcp::socket socket) {
                             if (e) return;
                             std::make_shared<Session>(*this, std::move(socket))->start();
                             accept();
                           });
  }

  void noteRequest() {
    const qint64 at = epoch_.nsecsElapsed();
    for (qint64 seen = lastRequestNs_;
         at > seen && !lastRequestNs_.compare_exchange_weak(seen, at);) {
    }
  }

  std::string host_;
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::array<std::thread, 8> serving_;
  quint16 port_ = 0;
  std::atomic<int> fixed_{0};
  std::atomic<int> served_{0};
  QElapsedTimer epoch_;
  std::atomic<qint64> lastRequestNs_{0};
};

// Counts the probes that ended and notes when the last one did.
struct Ended {
  const QElapsedTimer* clock = nullptr;
  int expected = 0;
  int count = 0;
  qint64 lastNs = 0;
};

QCoro::Task<bool> countedProbe(app::NodePtr node, std::shared_ptr<app::NodeTunnel> tunnel,
                               app::ProbeResult onResult, app::ProbeFailure onFailure,
                               Ended* ended) {
  const bool answered = co_await app::probeNode(std::move(node), std::move(tunnel),
                                                std::move(onResult), std::move(onFailure));
  if (++ended->count == ended->expected) ended->lastNs = ended->clock->nsecsElapsed();
  co_return answered;
}

void ProbeRegion200(benchmark::State& state) {
  const std::string host = "probe.nodes.example";
  // The nodes' CA and certificate are made once for the process and trusted once: a run that
  // made a CA of its own each time would leave the earlier ones trusted under the same name,
  // and a certificate that does not name its issuer's key is checked against the first of them.
  static const auto ca = plenvik::hive::makeCa("bench CA");
  static const auto issued = plenvik::hive::issue(ca, host, {"127.0.0.1"});
  static const bool trusted = [] {
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.cert)));
    QSslConfiguration::setDefaultConfiguration(trust);
    return true;
  }();
  Q_UNUSED(trusted);
  NodeServer server(host, issued.cert, issued.key);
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
  // The main thread sleeps in its event loop as the client's GUI thread does (processEvents
  // with a time limit would spin and take a core from the probes).
  QEventLoop loop;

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
        loop.quit();
      };
      auto task = probe();
      if (!done) loop.exec();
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
    // Every probe's end (with its retry, if any) is counted as it comes.
    Ended ended{&tunnel->timer, int(list.size())};
    nodes.prober = [tunnel, &ended](app::NodePtr n, app::ProbeResult r, app::ProbeFailure f) {
      return countedProbe(std::move(n), tunnel, std::move(r), std::move(f), &ended);
    };
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      const QString type = QStringLiteral("free"), region = QStringLiteral("us");
      co_await nodes.testRegion(type, region, list, &root);
      done = true;
      loop.quit();
    };
    auto task = run();
    if (!done) loop.exec();
    lastAnswer = ended.lastNs;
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

// Backend access: decoding answer bodies of 64 KiB, 512 KiB and 5 MiB inline (with the client's
// decode function and, in the same run, with the parser it used before) and with the worker
// hand-off, unscrambling a 10 MB socket reply, the signature of one request, and the
// request rate of the client against the development backend, one call at a time and ten at
// once. bench/app_backend/run.sh starts the backend and points the client at it.

#include "app/backend/api_client.h"
#include "app/backend/backend_setup.h"
#include "app/backend/host_state.h"
#include "app/backend/signing.h"
#include "app/backend/socket_message.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include "platform/config/settings.h"
#include "platform/json/json_depth.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// A JSON object of about `bytes` bytes, shaped like a node list.
QString body(qsizetype bytes) {
  QString text = QStringLiteral("{\"data\":{\"nodes\":[");
  int i = 0;
  while (text.size() < bytes - 64)
    text += QStringLiteral(
                "{\"id\":\"n%1\",\"host\":\"198.51.100.%2\",\"region\":\"us_%3\",\"load\":%4},")
                .arg(i)
                .arg(i % 250)
                .arg(i % 7)
                .arg(i % 100),
        ++i;
  text.chop(1);
  return text + QStringLiteral("]}}");
}

// The client's decode function (simdjson's On-Demand reader into the ordered type).
// Inline decoding is timed from the UTF-8 text to the value (manual time): the text's
// conversion and the value's release afterwards are the same in both variants and not counted.
template <typename Decode>
void timeDecode(benchmark::State& state, Decode decode) {
  const QByteArray utf8 = body(state.range(0)).toUtf8();
  const std::string_view view(utf8.constData(), std::size_t(utf8.size()));
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    Json value = decode(view);
    const qint64 ns = timer.nsecsElapsed();
    benchmark::DoNotOptimize(value);
    state.SetIterationTime(double(ns) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * utf8.size());
}

void DecodeInline(benchmark::State& state) {
  timeDecode(state, [](std::string_view text) { return app::parseJson(text); });
}

// The decoding before, in the same run: the nesting check and nlohmann's parser into the same
// ordered type.
void DecodeInlineBefore(benchmark::State& state) {
  timeDecode(state, [](std::string_view text) {
    return platform::jsonNestsWithin(text, app::kMaxJsonNesting)
               ? Json::parse(text.begin(), text.end(), nullptr, false)
               : Json(Json::value_t::discarded);
  });
}

// The hand-off: the text copied to a pool thread, parsed there, the value moved back.
void DecodeOnWorker(benchmark::State& state) {
  const QString text = body(state.range(0));
  for (auto _ : state) {
    QFuture<Json> parsed = QtConcurrent::run([text] {
      const QByteArray utf8 = text.toUtf8();
      return app::parseJson(utf8);
    });
    Json value = parsed.result();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void UnscrambleReply(benchmark::State& state) {
  QByteArray bytes(10 * 1000 * 1000, 'x');
  for (auto _ : state) {
    QByteArray plain = app::unscrambleReplyBytes(bytes);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void SignMap(benchmark::State& state) {
  const Json params = {{"account", "someone@example.com"},
                       {"password", "secret"},
                       {"app", "plenvik"},
                       {"version", "1.0.0"},
                       {"lang", "en"},
                       {"platform", "macos"},
                       {"device", "0123456789abcdef0123456789abcdef"},
                       {"channel", "plenvik"}};
  for (auto _ : state) {
    Json copy = params;
    benchmark::DoNotOptimize(app::signRequest(copy));
  }
}

void SignQuery(benchmark::State& state) {
  const QString path = QStringLiteral(
      "/api/v3/"
      "nodes?app=plenvik&version=1.0.0&lang=en&platform=macos&device="
      "0123456789abcdef0123456789abcdef&channel=plenvik");
  for (auto _ : state) benchmark::DoNotOptimize(app::signQuery(path));
}

template <typename T>
void runTasks(std::vector<QCoro::Task<T>> tasks) {
  int left = static_cast<int>(tasks.size());
  auto one = [&left](QCoro::Task<T> t) -> QCoro::Task<> {
    co_await std::move(t);
    --left;
  };
  for (auto& t : tasks) one(std::move(t));
  while (left > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Requests against the running backend: `in flight` calls at a time, each on its own client
// as every call is.
void Requests(benchmark::State& state, const QString& hostKind) {
  auto& settings = platform::Settings::instance();
  const QString host = settings.text(QStringLiteral("bench.") + hostKind);
  if (host.isEmpty()) {
    state.SkipWithError("no backend: run bench/app_backend/run.sh");
    return;
  }
  auto api = app::backendApi();
  app::service<app::AppConfigService>().knownHubHosts() = {host};
  app::chooseDomain(host);
  app::service<app::HostState>().domainsResolved = true;
  const int inFlight = static_cast<int>(state.range(0));
  int failed = 0;
  for (auto _ : state) {
    std::vector<QCoro::Task<app::ApiResult>> calls;
    for (int i = 0; i < inFlight; ++i)
      calls.push_back(api->request(QStringLiteral("/api/v3/ping")));
    auto check = [&failed](QCoro::Task<app::ApiResult> t) -> QCoro::Task<app::ApiResult> {
      app::ApiResult r = co_await std::move(t);
      if (r.isError()) ++failed;
      co_return r;
    };
    std::vector<QCoro::Task<app::ApiResult>> checked;
    for (auto& c : calls) checked.push_back(check(std::move(c)));
    runTasks(std::move(checked));
  }
  if (failed) state.SkipWithError("some requests failed");
  state.SetItemsProcessed(state.iterations() * inFlight);
}
void HttpsRequests(benchmark::State& state) { Requests(state, QStringLiteral("https")); }
void SocketRequests(benchmark::State& state) { Requests(state, QStringLiteral("tcp")); }

}  // namespace

BENCHMARK(DecodeInline)
    ->Arg(64 * 1024)
    ->Arg(512 * 1024)
    ->Arg(5 * 1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeInlineBefore)
    ->Arg(64 * 1024)
    ->Arg(512 * 1024)
    ->Arg(5 * 1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeOnWorker)
    ->Arg(64 * 1024)
    ->Arg(512 * 1024)
    ->Arg(5 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(UnscrambleReply)->Unit(benchmark::kMillisecond);
BENCHMARK(SignMap);
BENCHMARK(SignQuery);
BENCHMARK(HttpsRequests)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SocketRequests)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QString error;
  if (!platform::Settings::instance().loadFromArguments(application.arguments(), &error)) {
    fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  // The backend's hosts, from the devstack.json that run.sh names.
  const QString info = qEnvironmentVariable("PLENVIK_BENCH_DEVSTACK");
  if (!info.isEmpty()) {
    QFile f(info);
    if (f.open(QIODevice::ReadOnly)) {
      const Json d = app::parseJson(f.readAll());
      platform::Settings::instance().set(QStringLiteral("bench.https"), d["hosts"][0]["https"]);
      platform::Settings::instance().set(QStringLiteral("bench.tcp"), d["hosts"][0]["tcp"]);
    }
    app::installTrustedRoot();
  }
  app::ServiceLocator::instance().registerSingleton<app::ApiClient>(
      std::make_shared<app::BackendApiClient>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

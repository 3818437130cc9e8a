// Secure-store write and read of a 200 KB value (a large node list is kept this way) through
// the encrypted file store and through a real Secret Service, and one translate() call on a
// table of 3,000 keys. bench/app_core/run.sh runs it with a Secret Service of its own.

#include "app/core/locale_model.h"
#include "app/core/secure_store.h"

#include "app/core/service_locator.h"
#include "platform/keychain/file_store.h"
#include "platform/keychain/qtkeychain_store.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

constexpr int kValueBytes = 200 * 1024;

// A 200 KB JSON-like text whose last character changes per write, so no write is skipped.
QString largeValue(int round) {
  QString v = QStringLiteral("[");
  while (v.size() < kValueBytes - 2)
    v += QStringLiteral("{\"id\":\"n%1\",\"host\":\"198.51.100.%2\"},")
             .arg(v.size())
             .arg(v.size() % 250);
  v.resize(kValueBytes - 1);
  v += QChar(u'a' + round % 26);
  return v;
}

// Runs a task to its end, serving the event loop while it waits (D-Bus replies arrive there).
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  bool done = false;
  auto body = [&]() -> QCoro::Task<> {
    out = co_await std::move(task);
    done = true;
  };
  body();  // waited for below: the closure outlives the coroutine
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return std::move(*out);
}

void writeAndRead(benchmark::State& state, const app::SecureStorePtr& store) {
  int round = 0;
  const QString key = QStringLiteral("nodeList");
  for (auto _ : state) {
    state.PauseTiming();
    const QString value = largeValue(round++);
    // Every write is a real one: the store of an earlier run may have remembered this value.
    app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();
    state.ResumeTiming();
    const bool written = run(app::secureStoreWrite(key, value, store));
    app::ServiceLocator::instance()
        .forget<app::SecureStoreFingerprints>();  // a read from scratch, as after a restart
    const std::optional<QString> read = run(app::secureStoreRead(key, store));
    if (!written || read != value) {
      state.SkipWithError(written ? "the value did not come back" : "the write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kValueBytes * 2);
}

void BM_SecureValue200KB_FileStore(benchmark::State& state) {
  QTemporaryDir dir;
  writeAndRead(state, std::make_shared<platform::EncryptedFileStore>(dir.path(), "bench"));
}
BENCHMARK(BM_SecureValue200KB_FileStore)->Unit(benchmark::kMillisecond);

void BM_SecureValue200KB_SecretService(benchmark::State& state) {
  if (!platform::secretServiceAvailable()) {
    state.SkipWithError("no Secret Service on the session bus (run bench/app_core/run.sh)");
    return;
  }
  writeAndRead(state, std::make_shared<platform::QtKeychainStore>("plenvik_bench"));
}
BENCHMARK(BM_SecureValue200KB_SecretService)->Unit(benchmark::kMillisecond);

void BM_AppKeyEncryptDecrypt200KB(benchmark::State& state) {
  const QString value = largeValue(0);
  for (auto _ : state) {
    const QString stored = app::encryptWithAppKey(value);
    benchmark::DoNotOptimize(app::decryptWithAppKey(stored));
  }
}
BENCHMARK(BM_AppKeyEncryptDecrypt200KB)->Unit(benchmark::kMillisecond);

app::LocaleModel& modelWith3000Keys() {
  auto& model = app::service<app::LocaleModel>();
  static bool filled = false;
  if (!filled) {
    app::TranslationTable table;
    for (int i = 0; i < 3000; ++i)
      table.insert(QStringLiteral("key_%1").arg(i),
                   i % 10 == 0 ? QStringLiteral("Welcome to {{app}}, {{name}} (%1)").arg(i)
                               : QStringLiteral("Plain text number %1").arg(i));
    model.applyDownloadedTable(model.language(), table);
    filled = true;
  }
  return model;
}

void BM_Translate3000Keys_Plain(benchmark::State& state) {
  auto& model = modelWith3000Keys();
  const QString key = QStringLiteral("key_1234");
  for (auto _ : state) benchmark::DoNotOptimize(model.translate(key));
}
BENCHMARK(BM_Translate3000Keys_Plain);

void BM_Translate3000Keys_Placeholders(benchmark::State& state) {
  auto& model = modelWith3000Keys();
  const QString key = QStringLiteral("key_1230");
  app::TranslationLookup lookup;
  lookup.params.insert(QStringLiteral("name"), QStringLiteral("alice"));
  for (auto _ : state) benchmark::DoNotOptimize(model.translate(key, lookup));
}
BENCHMARK(BM_Translate3000Keys_Placeholders);

void BM_Translate3000Keys_Missing(benchmark::State& state) {
  auto& model = modelWith3000Keys();
  const QString key = QStringLiteral("no_such_key");
  for (auto _ : state) benchmark::DoNotOptimize(model.translate(key));
}
BENCHMARK(BM_Translate3000Keys_Missing);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("com.plenvik424.mac"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

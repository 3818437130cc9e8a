// The points history figures, with 5,000 entries of every kind:
//   BM_HistoryReadNormaliseSort  the answer's entries normalised (dates, activity keys, the
//                                "desc" objects) and sorted newest first (target: within 50 ms);
//   BM_HistoryRowTexts           every row's texts of the page (translated, placeholders filled);
// The page itself is a ListView over the rows (only the rows on screen are laid out); its first
// frame and scrolling are not measured here yet.
// Run: build/cmake/bench/bin/history_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "app/account_centre/share_history_page.h"
#include "app/account_centre/user_lists.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

constexpr int kEntries = 5000;

// The entries as the wire carries them, of every kind, in no order.
Json historyEntries() {
  static const char* kinds[] = {"referral",    "redeem",      "redeem_sc",
                                "redeem_usdt", "referee_buy", "adjustment"};
  Json out = Json::array();
  for (int i = 0; i < kEntries; ++i) {
    const char* type = kinds[i % 6];
    Json e{{"type", type}, {"points", (i % 2) ? "-100" : "+50"}, {"status", "success"}};
    const qint64 secondsAgo = qint64((i * 7919) % kEntries) * 600;
    e["created"] = app::toStd(QDateTime::currentDateTimeUtc()
                                  .addSecs(-secondsAgo)
                                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    if (i % 6 == 1 || i % 6 == 2)
      e["desc"] = Json{{"name", {{"en", "VIP 7 days"}, {"cn", "VIP 7 天"}}}}.dump();
    if (i % 6 == 2) e["cardno"] = "SCABCDEFGH" + std::to_string(i);
    if (i % 6 == 3) {
      e["amount"] = 5;
      e["currency"] = "usdt";
    }
    out.push_back(std::move(e));
  }
  return out;
}

void BM_HistoryReadNormaliseSort(benchmark::State& state) {
  const Json data{{"points_histories", historyEntries()}};
  for (auto _ : state) benchmark::DoNotOptimize(app::pointsHistoryFrom(data, QStringLiteral("en")));
}

void BM_HistoryRowTexts(benchmark::State& state) {
  const Json history =
      app::pointsHistoryFrom(Json{{"points_histories", historyEntries()}}, QStringLiteral("en"));
  for (auto _ : state) {
    int chips = 0;
    for (const Json& entry : history)
      if (!app::historyRowTexts(entry).codeChip.isEmpty()) ++chips;
    benchmark::DoNotOptimize(chips);
  }
}

}  // namespace

BENCHMARK(BM_HistoryReadNormaliseSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRowTexts)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  app::ServiceLocator::instance().reset();
  return 0;
}

// The points history figures, with 5,000 entries of every kind:
//   BM_HistoryReadNormaliseSort  the answer's entries normalised (dates, activity keys, the
//                                "desc" objects) and sorted newest first (target: within 50 ms);
//   BM_HistoryRowTexts           every row's texts of the page (translated, placeholders filled);
//   BM_HistoryTableFirstFrame    the page's table from the normalised history: its rows' texts,
//                                the model, the table and its first frame (target: within 100 ms);
//   BM_HistoryTableScroll        the table scrolled by one screen per iteration, to its next frame
//                                (virtualised: only the rows in view are made; target under 16 ms).
// Run: build/cmake/bench/bin/history_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "app/account_centre/share_history_page.h"
#include "app/account_centre/user_lists.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include "app/shell/shell.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include <benchmark/benchmark.h>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_AccountCentre();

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

// The page's table in a 420 × 720 window over the rows of a normalised history.
struct Table {
  QQmlEngine engine;
  QQuickWindow window;
  app::HistoryRows rows;
  std::unique_ptr<QQuickItem> item;
  bool make(const Json& history, QString* error) {
    app::HistoryTableRows table = app::historyTableRows(history);
    rows.reset(std::move(table.rows));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(420, 720);
    QQmlComponent component(&engine);
    component.setData("import Plenvik.AccountCentre\nHistoryTable {}\n",
                      QUrl(QStringLiteral("qrc:/bench/HistoryTable.qml")));
    item.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("rows"), QVariant::fromValue(static_cast<QObject*>(&rows))},
         {QStringLiteral("widestDate"), table.widestDate},
         {QStringLiteral("widestPoints"), table.widestPoints},
         {QStringLiteral("width"), 420},
         {QStringLiteral("height"), 720}})));
    if (!item) {
      *error = component.errorString();
      return false;
    }
    item->setParentItem(window.contentItem());
    return true;
  }
  QQuickItem* list() const { return item->findChild<QQuickItem*>(QStringLiteral("historyList")); }
};

void BM_HistoryTableFirstFrame(benchmark::State& state) {
  const Json history =
      app::pointsHistoryFrom(Json{{"points_histories", historyEntries()}}, QStringLiteral("en"));
  for (auto _ : state) {
    Table table;
    QString error;
    if (!table.make(history, &error)) {
      state.SkipWithError(qPrintable(error));
      return;
    }
    benchmark::DoNotOptimize(table.window.grabWindow());
  }
}

void BM_HistoryTableScroll(benchmark::State& state) {
  const Json history =
      app::pointsHistoryFrom(Json{{"points_histories", historyEntries()}}, QStringLiteral("en"));
  Table table;
  QString error;
  if (!table.make(history, &error) || !table.list()) {
    state.SkipWithError(error.isEmpty() ? "no history list" : qPrintable(error));
    return;
  }
  table.window.grabWindow();
  QQuickItem* list = table.list();
  qreal y = 0;
  for (auto _ : state) {
    y += 720;
    if (y > list->property("contentHeight").toReal() - 720) y = 0;
    list->setProperty("contentY", y);
    benchmark::DoNotOptimize(table.window.grabWindow());
  }
}

}  // namespace

BENCHMARK(BM_HistoryReadNormaliseSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRowTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryTableFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HistoryTableScroll)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  qml_register_types_Plenvik_Core();
  app::registerShell(app::ServiceLocator::instance());
  qml_register_types_Plenvik_AccountCentre();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  app::ServiceLocator::instance().reset();
  return 0;
}

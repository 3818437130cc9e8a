// The FAQ page with 100 HTML answers (ten categories of ten questions, each answer a heading,
// paragraphs, a list, an alert and a table) in an offscreen 420 x 720 window:
//   BM_OpenFaqPage    from the page's creation to its first frame, every row laid out;
//   BM_ExpandAnswer   from a tap on a question to the frame that shows its answer.
// The store is filled in memory and counted as fetched, so no request is made.
// Run: build/cmake/bench/bin/faq_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "content_bench_main.h"

#include "app/backend/api_client.h"
#include "app/backend/host_state.h"
#include "app/content/content.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/shell.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

Json answer(int category, int question) {
  const std::string n = std::to_string(category) + "." + std::to_string(question);
  return Json{
      {"nid", n},
      {"field_category", "Category " + std::to_string(category)},
      {"title", "Question " + n + ": how does this part of the application work?"},
      {"body", "<h3>Answer " + n +
                   "</h3><p>Tap the connect control in the middle of the home screen. The first "
                   "connection asks for the system's permission; later ones go at once.</p>"
                   "<ul><li>Choose a region</li><li>Tap connect</li><li>Wait for the word "
                   "<b>connected</b></li></ul><div class=\"alert alert-info\">Prices differ by "
                   "region.</div><table border=\"1\" cellpadding=\"4\"><tr><th>Plan</th>"
                   "<th>Devices</th></tr><tr><td>Regular</td><td>1</td></tr><tr><td>VIP</td>"
                   "<td>3</td></tr></table><p class=\"d-none\">hidden</p>"}};
}

void fillStore() {
  Json store = Json::object();
  for (int c = 0; c < 10; ++c) {
    Json items = Json::array();
    for (int q = 0; q < 10; ++q) items.push_back(answer(c, q));
    store["Category " + std::to_string(c)] = items;
  }
  app::LocaleModel& locale = app::service<app::LocaleModel>();
  locale.faqEntries.insert(locale.language(), store);
  app::service<app::HostState>().domainsResolved = true;
  app::backendApi()->markFetched(QStringLiteral("faq"), locale.language());
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

// A tap as the window gets it from the platform.
void click(QQuickWindow& window, const QPointF& at) {
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, at, at, window.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
  }
}

struct Page {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;

  Page() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(420, 720);
    window.show();
  }
  // Creates the page and renders its first frame.
  void open() {
    QQmlComponent component(&engine,
                            QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/FaqPage.qml")));
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) qFatal("%s", qPrintable(component.errorString()));
    root->setSize(QSizeF(420, 720));
    root->setParentItem(window.contentItem());
    QCoreApplication::processEvents();
    const QImage frame = window.grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
  }
};

void BM_OpenFaqPage(benchmark::State& state) {
  fillStore();
  Page page;
  int rows = 0;
  for (auto _ : state) {
    page.open();
    state.PauseTiming();
    rows = findItem(page.root.get(), QStringLiteral("faqRow_9_9")) ? 100 : 0;
    page.root.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rows"] = rows;
}
BENCHMARK(BM_OpenFaqPage)->Unit(benchmark::kMillisecond);

void BM_ExpandAnswer(benchmark::State& state) {
  fillStore();
  Page page;
  page.open();
  QQuickItem* row = findItem(page.root.get(), QStringLiteral("faqRow_0_3"));
  QQuickItem* question = row ? findItem(row, QStringLiteral("faqQuestion")) : nullptr;
  if (!question) qFatal("no question row");
  const QPointF at = question->mapToScene(QPointF(40, question->height() / 2));
  for (auto _ : state) {
    click(page.window, at);
    const QImage frame = page.window.grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
    state.PauseTiming();
    if (!findItem(row, QStringLiteral("faqAnswerText"))) state.SkipWithError("no answer shown");
    // Closed again for the next tap.
    click(page.window, at);
    page.window.grabWindow();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExpandAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runContentBenchmarks(argc, argv); }

// The popular-sites panel with one category of 200 site rows (a title and an HTML body each, no
// logos, so nothing waits for the network) in an offscreen 420 x 720 window:
//   BM_ScrollSiteRows  one frame while the site list scrolls down by 24 px a frame, through rows
//                      built for the first time (p99 and worst frame as counters).
// The catalogue is filled in memory and counted as fetched, so no request is made.
// Run: build/cmake/bench/bin/sites_panel_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "content_bench_main.h"

#include "app/backend/api_client.h"
#include "app/backend/host_state.h"
#include "app/content/content.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/shell.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

void fillCatalogue() {
  Json rows = Json::array();
  for (int i = 0; i < 200; ++i)
    rows.push_back(Json{{"title", "Site " + std::to_string(i)},
                        {"field_links", "https://site" + std::to_string(i) + ".test/"},
                        {"body", "<p>A site of the <b>lab</b>, number " + std::to_string(i) +
                                     ", with a line of text under its title.</p>"}});
  app::LocaleModel& locale = app::service<app::LocaleModel>();
  locale.topSites.insert(locale.language(), Json{{"News", rows}});
  app::service<app::HostState>().domainsResolved = true;
  app::backendApi()->markFetched(QStringLiteral("top_sites"), locale.language());
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

void BM_ScrollSiteRows(benchmark::State& state) {
  fillCatalogue();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.resize(420, 720);
  window.show();
  QQmlComponent component(&engine,
                          QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/TopSitesPanel.qml")));
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
  if (!root) qFatal("%s", qPrintable(component.errorString()));
  root->setSize(QSizeF(420, 720));
  root->setParentItem(window.contentItem());
  QCoreApplication::processEvents();
  QMetaObject::invokeMethod(root->property("panelState").value<QObject*>(), "selectCategory",
                            Q_ARG(QString, QStringLiteral("News")));
  QCoreApplication::processEvents();
  window.grabWindow();
  QQuickItem* list = findItem(root.get(), QStringLiteral("topSitesList"));
  if (!list) qFatal("no site list");
  std::vector<double> frames;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const double most = list->property("contentHeight").toDouble() - list->height();
    const double next = list->property("contentY").toDouble() + 24;
    list->setProperty("contentY", next > most ? 0.0 : next);
    QCoreApplication::processEvents();
    const QImage frame = window.grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    state.SetIterationTime(ms / 1000);
    frames.push_back(ms);
  }
  std::sort(frames.begin(), frames.end());
  if (!frames.empty()) {
    state.counters["p99_ms"] = frames[frames.size() * 99 / 100];
    state.counters["worst_ms"] = frames.back();
  }
}
// 400 frames scroll 9,600 px down the list, through rows built for the first time.
BENCHMARK(BM_ScrollSiteRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

int main(int argc, char** argv) { return runContentBenchmarks(argc, argv); }

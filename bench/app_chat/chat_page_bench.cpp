// The chat page with a conversation of 5,000 messages in an offscreen 420 x 720 window:
//   BM_OpenAtNewest  from the page's creation to the first frame that shows the newest message
//                    (the texts, start, connect with the 5,000 messages, the rows, the list at
//                    its end, the frame);
//   BM_ScrollFrame   one frame while the list scrolls up by 24 px a frame (the list's layout
//                    of the rows coming into view, then the scene rendered).
// Run: build/cmake/bench/bin/chat_page_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "instant_service.h"

#include "app/chat/wendle_core/chat_page_state.h"
#include "app/core/json.h"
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

// Both benchmarks build a Page over an InstantService whose message body is the JSON from
// wholeChat, then process events and grab frames until showsNewest holds. Opening a chat is timed
// with a new Page per iteration, while scrolling waits for one Page before its timed loop and then
// moves that page's list. The page is reached from C++ through the root item's pageState property.
// main picks the platform plugin before the application object exists and registers the QML types
// before a Page loads kHost.
extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_Wendle();

namespace {

// Also the newest message's id, since ids run from 1; showsNewest looks up its row by this number.
constexpr int kMessages = 5000;

// A chat service that answers at once: an active session whose first page is the whole chat.
using chatbench::InstantService;

// Messages are 97 s apart and end at the current time: the first is about 485,000 s (5.6 days)
// old.
QByteArray wholeChat() {
  Json rows = Json::array();
  const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-97LL * kMessages);
  static const char* authors[] = {"customer", "ai", "agent"};
  for (int id = 1; id <= kMessages; ++id) {
    // The text is cut to 40 to 99 characters so that row heights vary: id 1 keeps 77, id 2 keeps
    // 54.
    Json m{{"id", id},
           {"chat_id", 1},
           {"chat_session_id", 1},
           {"author_type", authors[id % 3]},
           {"content", QStringLiteral("Message number %1 with a few words in it, and a few more "
                                      "so that some of them wrap onto a second line")
                           .arg(id)
                           .left(40 + (id * 37) % 60)
                           .toStdString()},
           {"created_at", start.addSecs(97LL * id).toString(Qt::ISODate).toStdString()}};
    // The first reply is id 10, to id 7, so the quoted message is in the list.
    if (id % 10 == 0) m["reply_to_message_id"] = id - 3;
    rows.push_back(m);
  }
  return QByteArray::fromStdString(Json{{"data", rows}}.dump());
}

constexpr const char* kHost = R"(
import QtQuick
import Plenvik.Wendle
Item {
    id: host
    width: 420; height: 720
    property ChatSetup setup: null
    readonly property ChatPageState pageState: chat.pageState
    ChatPage { id: chat; anchors.fill: parent; setup: host.setup }
}
)";

// Members are destroyed in reverse order: the root item goes first, while the setup it points to,
// the window and the engine still exist.
struct Page {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<app::ChatSetup> setup;
  std::unique_ptr<QQuickItem> root;

  explicit Page(std::shared_ptr<InstantService> service) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(420, 720);
    window.show();
    app::ChatConfig config;
    config.customer.externalId = QStringLiteral("bench");
    config.baseUrl = [] { return QStringLiteral("https://chat.bench"); };
    config.tokenFetcher = [](app::ChatCustomer) -> QCoro::Task<QString> {
      co_return QStringLiteral("t");
    };
    config.language = QStringLiteral("en");
    config.httpClient = std::move(service);
    // The colours are filled in before the component is created, so the page's first bindings
    // already see them.
    setup = std::make_unique<app::ChatSetup>(config, app::ChatTheme{});
    setup->theme.surface = QColor(0x31, 0x3F, 0x53);
    setup->theme.onSurface = Qt::white;
    setup->theme.accent = QColor(0x0E, 0xBA, 0x6C);
    setup->theme.onAccent = Qt::white;
    setup->theme.subtle = QColor(255, 255, 255, 179);
    setup->theme.panel = QColor(0x12, 0x24, 0x39);
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QStringLiteral("qrc:/chat_page_bench.qml")));
    // The setup is passed as a raw pointer and stays owned by this Page. As an initial property it
    // is set before the bindings are first evaluated.
    root.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"setup", QVariant::fromValue(setup.get())}})));
    if (!root) qFatal("%s", qPrintable(component.errorString()));
    // This sets the visual parent only; `root` still owns the item.
    root->setParentItem(window.contentItem());
  }
  app::ChatPageState* state() const {
    return root->property("pageState").value<app::ChatPageState*>();
  }
  // The newest message's row is built and on screen.
  bool showsNewest() const {
    // Rows may outnumber messages, so only a smaller count means the chat is not loaded yet.
    app::ChatPageState* s = state();
    if (!s || !s->list() || s->rows()->count() < kMessages) return false;
    QQuickItem* row = s->builtRow(QString::number(kMessages));
    if (!row) return false;
    const double bottom = row->mapToItem(s->list(), QPointF(0, row->height())).y();
    // The row's lower edge must lie inside the list, with 1 px for rounding: in a list 600 px
    // high, 600.5 passes and 602 does not.
    return bottom > 0 && bottom <= s->list()->height() + 1;
  }
};

void BM_OpenAtNewest(benchmark::State& state) {
  auto service = std::make_shared<InstantService>();
  service->page = wholeChat();
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    Page page(service);
    // Each pass renders a frame, so the time includes the grabs; after 20 s the wait gives up and
    // the run is reported as an error.
    while (!page.showsNewest() && timer.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      page.window.grabWindow();
    }
    if (!page.showsNewest()) state.SkipWithError("the newest message did not show");
    // Taken before the Page is destroyed, so tearing it down is not counted.
    state.SetIterationTime(timer.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_OpenAtNewest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScrollFrame(benchmark::State& state) {
  auto service = std::make_shared<InstantService>();
  service->page = wholeChat();
  Page page(service);
  QElapsedTimer wait;
  wait.start();
  while (!page.showsNewest() && wait.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    page.window.grabWindow();
  }
  QQuickItem* list = page.state()->list();
  if (!list) {
    state.SkipWithError("no list");
    return;
  }
  std::vector<double> frames;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    // No events are processed between frames, so the grab alone has to lay out and render the new
    // position.
    list->setProperty("contentY", list->property("contentY").toDouble() - 24);
    page.window.grabWindow();
    const double ms = timer.nsecsElapsed() / 1e6;
    frames.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  std::sort(frames.begin(), frames.end());
  if (!frames.empty()) {
    // With 600 sorted frames this is index 594, leaving five slower ones; the index stays below
    // the size for any non-empty run.
    state.counters["p99_ms"] = frames[frames.size() * 99 / 100];
    state.counters["worst_ms"] = frames.back();
  }
}
// 600 frames scroll 14,400 px up the chat, through rows built for the first time.
BENCHMARK(BM_ScrollFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

int main(int argc, char** argv) {
  // A platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  qml_register_types_Plenvik_Core();
  app::registerShell(app::ServiceLocator::instance());
  qml_register_types_Plenvik_Wendle();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

/*
 * A test sets the fixture's fields, calls open(), and then drives the page with the click, wait
 * and scroll helpers. The controller's requests arrive in serve(), which answers from those fields
 * and logs what was asked in requests, sent and feedbackCalls. The fields take effect at different
 * moments: config() reads its own when open() runs, while serve() reads its own at each request,
 * so a status or a poll answer can change while the page is up. pass() moves the virtual clock,
 * but settleList() measures stillness in real time.
 */
#pragma once
// A world for the chat page in the QML harness: the shell's world (virtual time, a fresh
// router, theme and locator), the chat component's types, the real ChatController over a
// scripted chat service, a chat host of the test's own (images, links, pickers) and the page in
// a host view with the root overlay and the snack bar.

#include "chat_fakes.h"
#include "reason_host.h"

#include "app/chat/online_support.h"
#include "app/chat/online_support_page.h"
#include "app/chat/wendle_core/chat_host.h"
#include "app/chat/wendle_core/chat_page_state.h"
#include "app/chat/wendle_core/message_actions.h"
#include "app/shell/overlay.h"

#include "../shell/shell_world.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <deque>

namespace chattest {

// The host is its own file picker, so one object holds both the scripted answers and the log of
// calls.
class TestChatHost : public app::ChatHost, public app::ChatFilePicker {
 public:
  QHash<QString, QImage> images;
  QStringList opened;       // service addresses (openExternal)
  QStringList openedLinks;  // the app's configured links (openLink)
  bool openAnswer = true;
  // What the pickers give, in order; none is a cancel.
  std::deque<std::optional<app::PickedFile>> picks;
  QStringList pickers;  // "image", "video", "document" as asked
  // A pick waits for release() while set.
  bool holdPicks = false;
  // Null until a pick arrives while holdPicks is set, so a test has to let the page ask before it
  // can release. Each further held pick puts a new event here.
  std::shared_ptr<app::AsyncEvent> pickGate;

  QCoro::Task<std::optional<QImage>> loadImage(QString url) override {
    // An address without an entry in images comes back as a load without a picture, which is how a
    // test scripts a broken image.
    if (!images.contains(url)) co_return std::nullopt;
    co_return images.value(url);
  }
  QCoro::Task<bool> openExternal(QString url) override {
    opened << url;
    co_return openAnswer;
  }
  QCoro::Task<bool> openLink(QString link) override {
    openedLinks << link;
    co_return openAnswer;
  }
  app::ChatFilePicker& picker() override { return *this; }

  // The kind is logged before the wait, so a test can see that a picker was asked for while its
  // answer is still held. The answer is taken from the queue after the wait, so picks may be
  // filled in the meantime. All three kinds draw on the one queue, in the order in which they get
  // this far.
  QCoro::Task<std::optional<app::PickedFile>> next(QString kind) {
    pickers << kind;
    if (holdPicks) {
      pickGate = std::make_shared<app::AsyncEvent>();
      // The local copy keeps the event alive while this coroutine is suspended, even if a later
      // held pick replaces pickGate.
      auto gate = pickGate;
      co_await gate->wait();
    }
    if (picks.empty()) co_return std::nullopt;
    // Copied before pop_front(), which destroys the element that front() refers to.
    auto pick = picks.front();
    picks.pop_front();
    co_return pick;
  }
  QCoro::Task<std::optional<app::PickedFile>> pickImage(QPointer<QQuickItem>, QString, int,
                                                        int) override {
    co_return co_await next(QStringLiteral("image"));
  }
  QCoro::Task<std::optional<app::PickedFile>> pickVideo(QPointer<QQuickItem>, QString) override {
    co_return co_await next(QStringLiteral("video"));
  }
  QCoro::Task<std::optional<app::PickedFile>> pickDocument(QPointer<QQuickItem>, QString,
                                                           QStringList) override {
    co_return co_await next(QStringLiteral("document"));
  }
};

// The root passes setup to the page and exposes the page's state as pageState, the property that
// open() and page() read from C++. Each overlay entry gets a Loader that hands a copy of the
// entry's properties to setSource, with overlayEntry added, so the entry's own map stays unchanged
// and the view has its values from creation on.
inline constexpr const char* kPageHost = R"(
import QtQuick
import Plenvik.Shell
import Plenvik.Wendle
Item {
    id: host
    property ChatSetup setup: null
    readonly property ChatPageState pageState: chat.pageState
    BackgroundBox {
        anchors.fill: parent
        colour: Theme.backgroundColour
        stops: Theme.backgroundGradient
    }
    ChatPage {
        id: chat
        objectName: "chatPageView"
        anchors.fill: parent
        setup: host.setup
    }
    Repeater {
        model: Overlay
        delegate: Loader {
            id: v
            required property OverlayEntry entry
            anchors.fill: parent
            focus: true
            Component.onCompleted: {
                const p = Object.assign({}, v.entry.properties)
                p.overlayEntry = v.entry
                v.setSource(v.entry.source, p)
            }
        }
    }
    Rectangle {
        objectName: "snackBar"
        visible: SnackBar.text.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: 44
        radius: 4
        color: SnackBar.colour
        Text {
            objectName: "snackBarText"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: SnackBar.text
            color: "white"
        }
    }
}
)";

// An item of that name in the visual tree below `in` (views made by repeaters and lists are no
// QObject children of their parent).
inline QQuickItem* visualItem(QQuickItem* in, const char* name) {
  // Accepting null lets a caller pass on the result of a lookup that found nothing.
  if (!in) return nullptr;
  // The starting item itself can match. The search goes depth first and returns the first hit,
  // hidden items included.
  if (in->objectName() == QLatin1String(name)) return in;
  for (QQuickItem* child : in->childItems())
    if (QQuickItem* found = visualItem(child, name)) return found;
  return nullptr;
}

// GoogleTest builds a new fixture object for each test, so a test may change any of the fields
// below without putting them back.
class ChatPageWorld : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    // The base goes first because the theme and the locator changed below belong to its fresh
    // world.
    ShellWorld::SetUp();
    registerWendleTypes();
    app::applyBrandTheme(QStringLiteral("quorvane"));
    // Capturing this instead of copies lets serve() see the fields as they are at the time of each
    // request.
    http->respond = [this](const HttpRequest& r) { return serve(r); };
    host = std::make_shared<TestChatHost>();
    app::ServiceLocator::instance().registerSingleton<app::ChatHost>(host);
    // The QML goes through a real file because open() loads the page by URL. QTemporaryDir removes
    // it with the fixture.
    hostPath = dir.filePath(QStringLiteral("PageHost.qml"));
    QFile f(hostPath);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kPageHost);
    f.close();
    // Gives the page a quiet, active session to poll before a test scripts anything. The session
    // number is copied into the answer here, so a test that changes session afterwards needs to
    // call setPoll() again.
    setPoll(Json::array());
  }
  void TearDown() override {
    // The views go first, since they hold setup as a property. The drain then lets work queued by
    // their removal and by the cleared overlay run while setup and the base world still exist.
    harness.reset();
    app::OverlayLayer::instance().clear();
    app::VirtualClock::drainEvents();
    delete setup;
    ShellWorld::TearDown();
  }

  // ---- the service

  HttpResponse serve(const HttpRequest& r) {
    const QString path = route(r);
    // Logged before any route is matched, so requests also shows calls that end in the 404 below.
    requests << QString::fromLatin1(r.method) + ' ' + path;
    if (path == "/session-status") {
      Json info{{"active", active}};
      // Without a prompt the key is left out altogether, not sent as null.
      if (startPrompt) info["start_prompt"] = startPrompt->toStdString();
      return data(info);
    }
    if (path == "/connect") {
      // connectBody is used for failures alone. With status 200 the answer is built from session
      // and sessions.
      if (connectStatus != 200) return answer(connectStatus, connectBody);
      // Filling sessions is enough to make the page hear of older sessions, because the flag is
      // derived from that list.
      return data(Json{{"chat_id", 1},
                       {"session_id", session},
                       {"has_older_sessions", !sessions.empty()},
                       {"is_new_session", false}});
    }
    if (path.startsWith("/chats/1/sessions") && r.method == "GET") return data(sessions);
    if (path.startsWith("/chats/1/messages?") && r.method == "GET") {
      const QUrlQuery q(r.url);
      // The key has the form session:page, as setPage() writes it: session_id=3&page=1 looks up
      // "3:1". The contains() check matters because indexing a missing key would insert a null,
      // whereas a page nobody scripted should read as an empty list.
      const std::string key =
          (q.queryItemValue("session_id") + ':' + q.queryItemValue("page")).toStdString();
      return data(pages.contains(key) ? pages[key] : Json::array());
    }
    if (path == "/chats/1/messages" && r.method == "POST") {
      if (r.multipart) {
        // An upload is reduced to its file count and its client_id. The file contents are not
        // recorded.
        Json m{{"multipart", true}, {"files", static_cast<int>(r.multipart->files.size())}};
        for (const auto& field : r.multipart->fields)
          if (field.name == "client_id") m["client_id"] = field.value.toStdString();
        sent.push_back(m);
      } else {
        sent.push_back(bodyOf(r));
      }
      // The message is in sent by now whatever sendStatus says, so failed attempts count there
      // too.
      return answer(sendStatus);
    }
    if (path.endsWith("/feedback")) {
      feedbackCalls << QString::fromLatin1(r.method) + ' ' + path;
      return feedbackStatus == 200 ? answer(200, "") : answer(feedbackStatus);
    }
    // The cursor in the request is not looked at: every poll gets the same answer, messages
    // included, until setPoll() replaces it.
    if (path.startsWith("/chats/1/poll")) return data(poll);
    if (path == "/chats/1/end-session")
      return endStatus == 200 ? answer(200, "") : answer(endStatus);
    return answer(404);
  }
  void setPoll(Json messages, bool isActive = true, Json feedback = nullptr,
               std::optional<qint64> sessionId = std::nullopt) {
    // The call only stores an answer, which the page sees at its next poll, for instance after
    // pass(). Each call raises the cursor first, so the one from SetUp() carries 2 and the next
    // one 3.
    Json s{{"is_active", isActive}, {"session_id", sessionId.value_or(session)}};
    if (!feedback.is_null()) s["feedback"] = feedback;
    poll = Json{{"messages", messages}, {"session", s}, {"cursor", ++cursor}};
  }
  // `count` messages of the current session, alternately the AI's and the customer's, from id
  // `first` on, a minute apart from an hour before now.
  Json conversation(qint64 first, int count, qint64 sessionId = 3) const {
    // conversation(10, 3) gives 10 from the AI an hour ago, 11 from the customer 59 minutes ago
    // and 12 from the AI 58 minutes ago. Message 61 falls exactly on now and later ones lie in the
    // future. The default session is a fixed 3 and does not follow the session field.
    Json out = Json::array();
    const QDateTime start = app::clock().now().addSecs(-3600);
    for (int i = 0; i < count; ++i) {
      const qint64 id = first + i;
      const QString at = start.addSecs(60 * i).toUTC().toString(Qt::ISODate);
      out.push_back(
          row(id, sessionId, i % 2 ? "customer" : "ai",
              i % 2 ? "Thanks, I will try that now." : "Please restart the app and connect again.",
              at.toLatin1().constData()));
    }
    return out;
  }
  void setPage(qint64 sessionId, int page, Json messages) {
    pages[std::to_string(sessionId) + ":" + std::to_string(page)] = std::move(messages);
  }

  // ---- the page

  app::ChatConfig config() {
    app::ChatConfig c;
    c.customer.externalId = QStringLiteral("u-7");
    c.customer.loginState = app::WendleLoginState::guest;
    c.baseUrl = [] { return QStringLiteral("https://chat.test"); };
    // Both callbacks hold the same counter through their own shared pointer, so a clear() after an
    // unauthorized answer acts on the object that fetch() uses.
    auto t = tokens;
    c.tokenFetcher = [t](app::ChatCustomer) { return t->fetch(); };
    c.onUnauthorized = [t] { t->clear(); };
    c.language = language;
    c.httpClient = http;
    c.attachmentsEnabled = attachmentsEnabled;
    c.liveChatLink = liveChatLink;
    return c;
  }
  app::ChatTheme theme() const {
    // Taken from the theme current at this moment, so a test for another theme has to apply it
    // before open().
    const app::AppTheme& t = app::AppTheme::current();
    return app::chatThemeFor(t.word(), t.mainColour(), QStringLiteral("assets/images/icon.png"));
  }
  // Opens the page and waits until it shows more than the spinner.
  app::ChatPageState* open(bool waitForBody = true) {
    delete setup;
    // A fresh setup for each call picks up what the test has set since the last one.
    setup = new app::ChatSetup(config(), theme());
    QQuickItem* root =
        load(QUrl::fromLocalFile(hostPath).toString(), {{"setup", QVariant::fromValue(setup)}});
    if (!root) return nullptr;
    auto* page = root->property("pageState").value<app::ChatPageState*>();
    // Passing false lets a test look at the spinner state itself.
    if (waitForBody) {
      EXPECT_TRUE(testsupport::waitFor([&] { return page->body() != "loading"; }, 5000))
          << page->body().toStdString();
    }
    frame();
    return page;
  }
  // Looked up anew on each call, and null before open() or once the harness is gone.
  app::ChatPageState* page() const {
    return harness && harness->root()
               ? harness->root()->property("pageState").value<app::ChatPageState*>()
               : nullptr;
  }
  // Lays the views out and lets queued work run, as a frame would.
  void frame() {
    if (harness) harness->capture();
    app::VirtualClock::drainEvents();
  }
  // Time passes: timers fire, the poller polls.
  void pass(app::Milliseconds by) {
    clock->advance(by);
    frame();
  }
  QQuickItem* list() const { return page() ? page()->list() : nullptr; }
  static QQuickItem* itemIn(QQuickItem* in, const char* name) { return visualItem(in, name); }
  // Waits until the attach sheet is all the way in (or out).
  bool sheetAt(double position) {
    QObject* sheet = harness->root()->findChild<QObject*>(QStringLiteral("attachSheet"));
    // Each attempt renders a frame so that the slide can move on. Position 1 also requires the
    // sheet to be visible and position 0 requires it to be hidden, so a sheet that has slid out
    // but is still showing does not pass.
    return sheet && testsupport::waitFor([&] {
             frame();
             return qAbs(sheet->property("position").toDouble() - position) < 0.001 &&
                    sheet->property("visible").toBool() == (position > 0);
           });
  }
  // Shown anywhere in the window: pop-ups (the attach sheet, the menu) sit in its overlay.
  QQuickItem* shown(const QString& objectName) const {
    if (!harness) return nullptr;
    return testsupport::QmlHarness::shownBelow(harness->window().contentItem(), objectName);
  }
  QString textOf(const QString& objectName) const {
    QQuickItem* item = shown(objectName);
    // A missing item and an item with empty text both give an empty string. Use shown() to tell
    // them apart.
    return item ? item->property("text").toString() : QString();
  }
  bool clickShown(const QString& objectName) {
    // Rendering first gives items created just now their final geometry, from which the click
    // point is computed.
    harness->capture();
    QQuickItem* item = shown(objectName);
    if (!item) return false;
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centreOf(item).toPoint());
    app::VirtualClock::drainEvents();
    return true;
  }
  double maxY() const {
    // The contentY at which the end of the list rests on the lower edge. With originY -200,
    // contentHeight 1000, bottomMargin 12 and height 600 it is 212. originY has to be counted
    // because a ListView may move its origin away from 0 when rows are added above.
    QQuickItem* l = list();
    return l->property("originY").toDouble() + l->property("contentHeight").toDouble() +
           l->property("bottomMargin").toDouble() - l->height();
  }
  double contentY() const { return list()->property("contentY").toDouble(); }
  // Waits until the list has stood still for 200 ms (its animations ended).
  bool settleList(int timeoutMs = 4000) {
    // Far from any real position, so the first sample counts as movement and the 200 ms start
    // there.
    double last = -1e9;
    QElapsedTimer still;
    still.start();
    return testsupport::waitFor(
        [&] {
          frame();
          const double y = contentY();
          // Compared with the previous sample, not with a fixed start, so steps below half a pixel
          // count as standing still.
          if (qAbs(y - last) >= 0.5) still.restart();
          last = y;
          return still.elapsed() >= 200;
        },
        timeoutMs);
  }
  QString texts(const char* key) const {
    return app::chatText(app::readChatStrings(language), QString::fromLatin1(key));
  }
  bool rightClick(const QPointF& scene) {
    QTest::mouseClick(&harness->window(), Qt::RightButton, Qt::NoModifier, scene.toPoint());
    frame();
    return true;
  }
  // Waits until every chat image in the window has loaded or failed.
  void settleImages() {
    std::function<bool(QQuickItem*)> loading = [&](QQuickItem* item) {
      // Status 0 is taken as still loading and any other value as finished. An image that is not
      // visible does not hold up the wait.
      if (item->inherits("app::ChatImage") && item->isVisible() &&
          item->property("status").toInt() == 0)
        return true;
      for (QQuickItem* child : item->childItems())
        if (loading(child)) return true;
      return false;
    };
    testsupport::waitFor([&] {
      frame();
      return !loading(harness->window().contentItem());
    });
  }
  // Brings a message's row into view, where a pointer can reach it.
  void reveal(const QString& id) {
    page()->jumpToMessage(id, false);
    // Coordinates taken from the row while the list still moves would be stale by the time of a
    // click.
    settleList();
  }
  QPointF centreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  }
  QString savePng(const QString& name) {
    // The theme's word ends the name, so shots of one page under different themes do not overwrite
    // each other.
    frame();
    return harness->savePng(QStringLiteral("app.chat"),
                            name + QLatin1Char('-') + app::AppTheme::current().word());
  }

  std::shared_ptr<FakeChatHttp> http = std::make_shared<FakeChatHttp>();
  std::shared_ptr<TokenCounter> tokens = std::make_shared<TokenCounter>();
  std::shared_ptr<TestChatHost> host;
  QTemporaryDir dir;
  QString hostPath;
  // Owned here: open() replaces it and TearDown() deletes it.
  app::ChatSetup* setup = nullptr;

  QString language = QStringLiteral("en");
  bool attachmentsEnabled = true;
  std::optional<QString> liveChatLink;
  bool active = true;
  std::optional<QString> startPrompt;
  int connectStatus = 200;
  QByteArray connectBody = "{}";
  // Sent by connect and used by setPoll() when no session is given, so the two agree unless a test
  // sets them apart.
  qint64 session = 3;
  Json sessions = Json::array();
  Json pages = Json::object();
  Json poll;
  qint64 cursor = 1;
  int sendStatus = 201;
  int feedbackStatus = 200;
  int endStatus = 200;
  // Message posts in order of arrival: the JSON body of a plain one, a short summary of a
  // multipart one.
  std::vector<Json> sent;
  QStringList feedbackCalls;
  QStringList requests;
};

}  // namespace chattest

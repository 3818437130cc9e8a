/*
 * Lets a local program inspect and operate the Qt Quick window through a socket, one JSON object
 * per line each way. `listen` opens the socket, `serve` checks a peer and cuts its input into
 * lines, and `handle` answers each line before the next is read. Commands on an item go through
 * `findItem`, which prefers what `shownRect` reports as on screen. Clicks, wheel turns and keys
 * are sent to the window as events and handled synchronously, so their effects on the handlers
 * precede the reply.
 */
#include "automation.h"

#include "local_sockets.h"

#include "platform/config/settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

// Counted in bytes, 65536 in all. It bounds both one read and the unfinished input a peer may
// leave waiting.
constexpr qint64 kMaxRequest = 64 * 1024;

// The "ok" set here survives `reply` in `handle`, which adds true only when the key is absent.
QJsonObject failure(const char* error, const QString& message) {
  return {{QStringLiteral("ok"), false},
          {QStringLiteral("error"), QString::fromLatin1(error)},
          {QStringLiteral("message"), message}};
}

// Visits the items below `item` in tree order (the item itself first); stops when `visit`
// returns false.
bool walk(QQuickItem* item, const std::function<bool(QQuickItem*)>& visit) {
  if (!visit(item)) return false;
  // A false from any depth is passed up through the callers, so it ends the whole visit and not
  // just one branch.
  for (QQuickItem* child : item->childItems())
    if (!walk(child, visit)) return false;
  return true;
}

// Numbers travel as doubles, so integers beyond 2^53 may be rounded: 9007199254740993 arrives as
// 9007199254740992. A type not listed goes as its text if it converts to one, otherwise as null,
// the same answer as for a property that does not exist.
QJsonValue jsonOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QJsonValue::Null;
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QString:
      return value.toString();
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
      return QJsonValue::fromVariant(value);
    default:
      break;
  }
  if (value.canConvert<QString>()) return value.toString();
  return QJsonValue::Null;
}

// Events carry the time they are sent (`at`, in milliseconds of the monotonic clock) as the
// platform's do: the views' handlers tell a double tap or a long press by it, and events all
// stamped zero would make two clicks seconds apart a double tap.
quint64 eventTime() {
  QElapsedTimer clock;
  clock.start();
  return static_cast<quint64>(clock.msecsSinceReference());
}

void sendMouse(QQuickWindow* window, quint64 at, QEvent::Type type, QPointF scenePos,
               Qt::MouseButtons buttons, Qt::MouseButton button = Qt::LeftButton) {
  // The window is the receiver, so its local position and the scene position are the same.
  // `buttons` tells what is held after the event: the button itself for a press, none for a
  // release. A move names no button as its cause.
  QMouseEvent event(type, scenePos, scenePos, window->mapToGlobal(scenePos),
                    type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier,
                    QPointingDevice::primaryPointingDevice());
  event.setTimestamp(at);
  QCoreApplication::sendEvent(window, &event);
}

// Keys go to the window, which hands them to its focused item; without a focused item (a
// window that never became active) straight to `fallback`.
void sendKey(QQuickWindow* window, quint64 at, int key, const QString& text,
             QObject* fallback = nullptr) {
  // Chosen once for both events, so a press that moves the focus does not send the release to a
  // different target.
  QObject* target =
      window->activeFocusItem() || !fallback ? static_cast<QObject*>(window) : fallback;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  press.setTimestamp(at);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  release.setTimestamp(at);
  QCoreApplication::sendEvent(target, &release);
}

// The key code of a typed character as a keyboard would send it (letters as their capital).
int keyOf(QChar c) {
  // "a" gives 0x41, which is `Qt::Key_A`, and "1" gives 0x31. A character outside printable ASCII,
  // such as "é", has no code here and reaches the field through the event's text alone.
  const char16_t u = c.toUpper().unicode();
  if (u >= 0x20 && u < 0x7f) return u;
  return Qt::Key_unknown;
}

}  // namespace

AutomationServer::AutomationServer(QQuickWindow* window, QObject* parent)
    : QObject(parent), window_(window) {}

AutomationServer::~AutomationServer() {
  if (server_) server_->close();
}

QString AutomationServer::configuredSocketPath() {
  return platform::Settings::instance().text(QStringLiteral("automation.socket"), QString());
}

bool AutomationServer::listen(const QString& path) {
  if (!makeSocketFolder(QFileInfo(path).absolutePath())) return false;
  // A socket file left by a process that crashed would make `listen` fail on the same path.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  // Must be set before `listen`, which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    // Back to null, so the destructor does not touch a deleted server.
    delete server_;
    server_ = nullptr;
    return false;
  }
  path_ = path;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) serve(peer);
  });
  return true;
}

void AutomationServer::serve(QLocalSocket* peer) {
  // Connected before the check below, so that a refused peer is freed on its disconnect as well.
  connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
  // A peer that fails the check is dropped before `readyRead` is connected, so none of its
  // requests is handled.
  if (!peerIsSameUser(peer->socketDescriptor())) {
    peer->abort();
    return;
  }
  // One signal may bring half a line or several lines. Complete ones are answered in order; the
  // rest stays in the socket's buffer until more arrives.
  connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
    while (peer->canReadLine()) {
      const QByteArray line = peer->readLine(kMaxRequest + 1).trimmed();
      if (line.isEmpty()) continue;
      peer->write(handle(line) + '\n');
    }
    // What remains here has no line end yet. Without this bound, a peer that never sends one could
    // make the buffer grow without limit.
    if (peer->bytesAvailable() > kMaxRequest) peer->abort();
  });
}

// Cuts the item's rectangle by the window and by each ancestor that clips. A row 40 high at y 380,
// in a list clipped to y 0–400, keeps its upper 20. An empty result means hidden, without area or
// wholly cut away. Items drawn on top are not considered, so a covered item still counts as shown.
QRectF AutomationServer::shownRect(QQuickItem* item) const {
  if (!window_ || !item || !item->isVisible()) return {};
  QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  shown &= QRectF(0, 0, window_->width(), window_->height());
  for (QQuickItem* a = item->parentItem(); a && !shown.isEmpty(); a = a->parentItem())
    if (a->clip()) shown &= a->mapRectToScene(a->clipRect());
  return shown.isEmpty() ? QRectF() : shown;
}

// Prefers an item on screen, then a visible one, then a hidden one, and takes the first in tree
// order within each group. With three items of one name, the first hidden, the second scrolled
// away and the third on screen, it returns the third and a count of 3. The search includes
// `within` itself.
QQuickItem* AutomationServer::findItem(const QString& name, int* count, QQuickItem* within) const {
  int found = 0;
  QQuickItem* onScreen = nullptr;
  QQuickItem* visible = nullptr;
  QQuickItem* hidden = nullptr;
  if (window_ && !name.isEmpty()) {
    walk(within ? within : window_->contentItem(), [&](QQuickItem* item) {
      if (item->objectName() != name) return true;
      ++found;
      if (!item->isVisible()) {
        if (!hidden) hidden = item;
      } else if (!shownRect(item).isEmpty()) {
        if (!onScreen) onScreen = item;
      } else if (!visible) {
        visible = item;
      }
      // Goes on after a match, since `count` needs the whole tree and a better match may follow.
      return true;
    });
  }
  if (count) *count = found;
  return onScreen ? onScreen : visible ? visible : hidden;
}

// The checks run from general to specific: the request's form, the window, the commands on the
// window, then those on an item. An early return therefore guarantees the later steps a valid
// window and, after the lookup, an item.
QByteArray AutomationServer::handle(const QByteArray& line) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
  QJsonObject answer;
  const QJsonObject request = document.object();
  const QString command = request.value(QStringLiteral("cmd")).toString();
  const QString name = request.value(QStringLiteral("name")).toString();

  // Repeats the request's "id" so that the client can match the answer. If the request has none,
  // the inserted value is undefined and the key is left out.
  auto reply = [&](QJsonObject values) {
    values.insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
    if (!values.contains(QStringLiteral("ok"))) values.insert(QStringLiteral("ok"), true);
    return QJsonDocument(values).toJson(QJsonDocument::Compact);
  };

  if (parseError.error != QJsonParseError::NoError || !document.isObject())
    return reply(failure("bad_request", QStringLiteral("a request is one JSON object")));
  // Answered ahead of the window check, so a client can tell a running server from a lost window.
  if (command == QLatin1String("ping")) return reply({});
  if (!window_) return reply(failure("no_window", QStringLiteral("the window is gone")));

  if (command == QLatin1String("window")) {
    return reply({{QStringLiteral("visible"), window_->isVisible()},
                  {QStringLiteral("width"), window_->width()},
                  {QStringLiteral("height"), window_->height()},
                  {QStringLiteral("active"), window_->isActive()}});
  }
  if (command == QLatin1String("names")) {
    QJsonArray names;
    walk(window_->contentItem(), [&](QQuickItem* item) {
      if (item->isVisible() && !item->objectName().isEmpty()) names.append(item->objectName());
      return true;
    });
    return reply({{QStringLiteral("names"), names}});
  }
  if (command == QLatin1String("screenshot")) {
    // Handles pending events first, so that changes they bring are in the picture.
    QCoreApplication::processEvents();
    const QImage image = window_->grabWindow();
    if (image.isNull())
      return reply(failure("no_image", QStringLiteral("the window could not be rendered")));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return reply({{QStringLiteral("png"), QString::fromLatin1(png.toBase64())},
                  {QStringLiteral("width"), image.width()},
                  {QStringLiteral("height"), image.height()}});
  }
  if (command == QLatin1String("key")) {
    static const QHash<QString, int> keys{{QStringLiteral("Return"), Qt::Key_Return},
                                          {QStringLiteral("Escape"), Qt::Key_Escape},
                                          {QStringLiteral("Tab"), Qt::Key_Tab},
                                          {QStringLiteral("Backspace"), Qt::Key_Backspace},
                                          {QStringLiteral("Back"), Qt::Key_Back}};
    const QString key = request.value(QStringLiteral("key")).toString();
    if (!keys.contains(key))
      return reply(failure("bad_request", QStringLiteral("unknown key: ") + key));
    // Return and Tab carry the character a keyboard would send with them; the other keys have no
    // text.
    const QString text = key == QLatin1String("Return") ? QStringLiteral("\r")
                         : key == QLatin1String("Tab")  ? QStringLiteral("\t")
                                                        : QString();
    sendKey(window_, eventTime(), keys.value(key), text);
    return reply({});
  }

  static const QStringList itemCommands{QStringLiteral("find"),     QStringLiteral("text"),
                                        QStringLiteral("property"), QStringLiteral("click"),
                                        QStringLiteral("wheel"),    QStringLiteral("type")};
  // Tested before the name, so a misspelt command is reported as unknown even when "name" is
  // missing too.
  if (!itemCommands.contains(command))
    return reply(failure("unknown_command", QStringLiteral("unknown command: ") + command));
  if (name.isEmpty())
    return reply(failure("bad_request", QStringLiteral("the command needs a \"name\"")));
  // "within": the item is looked for inside the one of that name (where a name repeats, as
  // in the rows of a list).
  QQuickItem* scope = nullptr;
  const QString within = request.value(QStringLiteral("within")).toString();
  if (!within.isEmpty()) {
    // May be a hidden item, since `findItem` falls back to those; its children can still be looked
    // up and read.
    scope = findItem(within);
    if (!scope) return reply(failure("not_found", QStringLiteral("no item named ") + within));
  }
  int count = 0;
  QQuickItem* item = findItem(name, &count, scope);
  // A missing item is an ordinary answer for "find", so a client can poll for it; the commands
  // below treat it as an error.
  if (command == QLatin1String("find")) {
    if (!item) return reply({{QStringLiteral("found"), false}, {QStringLiteral("count"), 0}});
    const QPointF origin = item->mapToScene(QPointF(0, 0));
    return reply({{QStringLiteral("found"), true},
                  {QStringLiteral("count"), count},
                  {QStringLiteral("visible"), item->isVisible()},
                  {QStringLiteral("onScreen"), !shownRect(item).isEmpty()},
                  {QStringLiteral("enabled"), item->isEnabled()},
                  {QStringLiteral("text"), jsonOf(item->property("text"))},
                  {QStringLiteral("x"), origin.x()},
                  {QStringLiteral("y"), origin.y()},
                  {QStringLiteral("width"), item->width()},
                  {QStringLiteral("height"), item->height()}});
  }
  if (!item) return reply(failure("not_found", QStringLiteral("no item named ") + name));
  // Reading needs no visible item, as the visibility check comes only further down. An item
  // without a "text" property gives an empty string here, while "find" answers null for it.
  if (command == QLatin1String("text"))
    return reply({{QStringLiteral("text"), item->property("text").toString()}});
  if (command == QLatin1String("property")) {
    const QString property = request.value(QStringLiteral("property")).toString();
    if (property.isEmpty())
      return reply(failure("bad_request", QStringLiteral("the command needs a \"property\"")));
    return reply(
        {{QStringLiteral("value"), jsonOf(item->property(property.toUtf8().constData()))}});
  }
  if (!item->isVisible())
    return reply(failure("not_visible", name + QStringLiteral(" is not visible")));
  if (command == QLatin1String("click")) {
    const QString which = request.value(QStringLiteral("button")).toString();
    if (!which.isEmpty() && which != QLatin1String("left") && which != QLatin1String("right"))
      return reply(failure("bad_request", QStringLiteral("unknown button: ") + which));
    const Qt::MouseButton button =
        which == QLatin1String("right") ? Qt::RightButton : Qt::LeftButton;
    // The middle of the part on screen (a row half under the list's edge is pressed where it
    // shows). An item of which nothing shows is not pressed: its middle lies off the window or
    // on another control (a list's row scrolled away under the bar below it).
    const QRectF shown = shownRect(item);
    // An item without area also has an empty `shown` but is let through: it may be a mere handle
    // for larger children. One of size 0 by 0 at (100, 50) is pressed at exactly that point.
    if (shown.isEmpty() && item->width() > 0 && item->height() > 0)
      return reply(failure("not_on_screen", name + QStringLiteral(" does not show on screen")));
    const QPointF centre = shown.isEmpty()
                               ? item->mapToScene(QPointF(item->width() / 2, item->height() / 2))
                               : shown.center();
    // One time for all three events makes the press last 0 ms, so it cannot pass for a long press.
    // The move comes first to bring the pointer over the item before the button goes down.
    const quint64 at = eventTime();
    sendMouse(window_, at, QEvent::MouseMove, centre, Qt::NoButton);
    sendMouse(window_, at, QEvent::MouseButtonPress, centre, button, button);
    sendMouse(window_, at, QEvent::MouseButtonRelease, centre, Qt::NoButton, button);
    return reply({});
  }
  if (command == QLatin1String("wheel")) {
    // One turn of a mouse wheel over the part on screen: `dy` in eighths of a degree (120 a
    // notch; positive turns away from the user, towards the top of a list).
    const QRectF shown = shownRect(item);
    if (shown.isEmpty())
      return reply(failure("not_on_screen", name + QStringLiteral(" does not show on screen")));
    // Without a number in "dy" the wheel turns one notch towards the end of a list; 60 would be
    // half a notch the other way. Only the angle is filled in, and the pixel distance stays empty,
    // as with a plain mouse wheel.
    const int dy = request.value(QStringLiteral("dy")).toInt(-120);
    QWheelEvent event(shown.center(), window_->mapToGlobal(shown.center()), QPoint(), QPoint(0, dy),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false,
                      Qt::MouseEventNotSynthesized, QPointingDevice::primaryPointingDevice());
    event.setTimestamp(eventTime());
    QCoreApplication::sendEvent(window_, &event);
    return reply({});
  }
  // "type"
  item->forceActiveFocus(Qt::OtherFocusReason);
  // An absent or empty "text" only moves the focus to the item.
  const QString text = request.value(QStringLiteral("text")).toString();
  // Each character is a press and a release of its own. The item serves as the fallback target, so
  // typing also works in a window that has no focused item.
  for (QChar c : text) sendKey(window_, eventTime(), keyOf(c), QString(c), item);
  return reply({});
}

}  // namespace host

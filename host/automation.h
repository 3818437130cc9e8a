#pragma once
// The automation socket of Plenvik: a per-user local socket through which tests drive the
// window as a user would. It is off unless the setting "automation.socket" names a path.
//
// The protocol is one JSON object per line each way. A request is {"id": any, "cmd": name, ...};
// its answer repeats "id" and carries "ok": true with the command's values, or "ok": false
// with "error" (a fixed word) and "message". Commands:
//   "ping"        -> {}
//   "window"      -> {"visible", "width", "height", "active"}
//   "find"        {"name"}           -> {"found", and when found: "visible", "onScreen",
//                                        "enabled", "text", "x", "y", "width", "height" (scene
//                                        coordinates), "count"}
//   "text"        {"name"}           -> {"text"}
//   "property"    {"name", "property"} -> {"value"} (a JSON value; objects as their text)
//   "click"       {"name", "button"} -> {} (a press and release of the left or right button at
//                                        the centre of the item's part on screen)
//   "type"        {"name", "text"}   -> {} (focuses the item, then a key press and release per
//                                        character)
//   "key"         {"key"}            -> {} ("Return", "Escape", "Tab", "Backspace", "Back")
//   "names"       -> {"names": [object names of the visible items, in tree order]}
//   "screenshot"  -> {"png": base64 PNG of the window}
// Every command with a name takes "within" (a name): the item is looked for inside that one.
// A name matches the first item of that object name (in tree order) that shows on screen;
// then the first visible one (clipped away or outside the window, as a list's cached rows);
// then the first hidden one, which "click" and "type" refuse with "not_visible".

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

namespace host {

class AutomationServer : public QObject {
  Q_OBJECT
 public:
  explicit AutomationServer(QQuickWindow* window, QObject* parent = nullptr);
  ~AutomationServer() override;

  // The path from the setting "automation.socket"; empty (the default) means off.
  static QString configuredSocketPath();

  // Listens at `path` (its folder is created with mode 0700). False when it cannot.
  bool listen(const QString& path);
  QString socketPath() const { return path_; }

  // Answers one request line (without the line break); public for tests of the commands.
  QByteArray handle(const QByteArray& line);

  // The first item named `name` under the window's content (or under `within`) that shows on
  // screen, else the first visible one (outside the window, or clipped away, as the rows a
  // list keeps built beyond its edges), else the first hidden one.
  QQuickItem* findItem(const QString& name, int* count = nullptr,
                       QQuickItem* within = nullptr) const;
  // The part of `item` that shows: its rectangle in the window within the window and within
  // every clipping item above it; empty when none of it shows.
  QRectF shownRect(QQuickItem* item) const;

 private:
  void serve(QLocalSocket* peer);

  QPointer<QQuickWindow> window_;
  QLocalServer* server_ = nullptr;
  QString path_;
};

}  // namespace host

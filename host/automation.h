#pragma once
// The automation socket of Plenvik: a per-user local socket through which tests drive the
// window as a user would. It is off unless the setting "automation.socket" names a path.
//
// The protocol is one JSON object per line each way. A request is {"id": any, "cmd": name, ...};
// its answer repeats "id" and carries "ok": true with the command's values, or "ok": false
// with "error" (a fixed word) and "message". Commands:
//   "ping"        -> {}
//   "window"      -> {"visible", "width", "height", "active"}
//   "find"        {"name"}           -> {"found", and when found: "visible", "enabled", "text",
//                                        "x", "y", "width", "height" (scene coordinates), "count"}
//   "text"        {"name"}           -> {"text"}
//   "property"    {"name", "property"} -> {"value"} (a JSON value; objects as their text)
//   "click"       {"name"}           -> {} (a left-button press and release at the item's centre)
//   "type"        {"name", "text"}   -> {} (focuses the item, then a key press and release per
//                                        character)
//   "key"         {"key"}            -> {} ("Return", "Escape", "Tab", "Backspace", "Back")
//   "names"       -> {"names": [object names of the visible items, in tree order]}
//   "screenshot"  -> {"png": base64 PNG of the window}
// A name matches the first visible item of that object name (in tree order); when none is
// visible, the first hidden one, which "click" and "type" refuse with "not_visible".

#include <QObject>
#include <QPointer>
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

  // The first visible item named `name` under the window's content, else the first hidden one.
  QQuickItem* findItem(const QString& name, int* count = nullptr) const;

 private:
  void serve(QLocalSocket* peer);

  QPointer<QQuickWindow> window_;
  QLocalServer* server_ = nullptr;
  QString path_;
};

}  // namespace host

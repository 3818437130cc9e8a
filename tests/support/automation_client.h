#pragma once
// The test side of Plenvik's automation socket (host/automation.h): one blocking request at a
// time, and waits with a deadline for an item or a text to appear.

#include <QImage>
#include <QJsonObject>
#include <QLocalSocket>
#include <QString>

#include <functional>

namespace testsupport {

class AutomationClient {
 public:
  // Connects within `timeoutMs` (the application may still be starting).
  bool connectTo(const QString& socketPath, int timeoutMs = 20000);
  bool isConnected() const { return socket_.state() == QLocalSocket::ConnectedState; }

  // Sends one request and waits for its answer; {"ok": false, "error": "io"} when the
  // connection fails.
  QJsonObject request(QJsonObject request, int timeoutMs = 10000);

  QJsonObject find(const QString& name) { return request({{"cmd", "find"}, {"name", name}}); }
  bool visible(const QString& name);
  QString text(const QString& name);
  bool click(const QString& name);
  bool type(const QString& name, const QString& text);
  QImage screenshot();
  // Saves the window as PNG at `path`; false when no image came back.
  bool saveScreenshot(const QString& path);

  // Polls until the named item is visible (or `condition` holds for its text).
  bool waitForVisible(const QString& name, int timeoutMs = 20000);
  bool waitForText(const QString& name, const std::function<bool(const QString&)>& condition,
                   int timeoutMs = 20000);

 private:
  QLocalSocket socket_;
  int nextId_ = 1;
};

}  // namespace testsupport

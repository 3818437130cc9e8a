/*
 * Drives the application over a local socket, with one JSON object per line in each direction. All
 * traffic goes through request(), which numbers a request and blocks until the line with the same
 * id comes back. The other calls wrap it and read fields of the answer, so a lost connection
 * reaches them as false, an empty string or a null image. connectTo() must succeed first.
 */
#include "automation_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QThread>

namespace testsupport {

bool AutomationClient::connectTo(const QString& socketPath, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    socket_.connectToServer(socketPath);
    if (socket_.waitForConnected(500)) {
      const QJsonObject pong = request({{"cmd", "ping"}}, 5000);
      // Being connected is not enough; the application must also answer. After a failed ping,
      // abort() resets the socket for the next attempt.
      if (pong.value("ok").toBool()) return true;
      socket_.abort();
    }
    QThread::msleep(50);
  }
  return false;
}

QJsonObject AutomationClient::request(QJsonObject request, int timeoutMs) {
  const int id = nextId_++;
  request.insert("id", id);
  socket_.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  // The wait also returns false when nothing is left to write, so it counts as a failure only with
  // bytes still pending.
  if (!socket_.waitForBytesWritten(timeoutMs) && socket_.bytesToWrite() > 0)
    return {{"ok", false}, {"error", "io"}, {"message", socket_.errorString()}};
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    while (socket_.canReadLine()) {
      const QJsonObject answer = QJsonDocument::fromJson(socket_.readLine()).object();
      // Lines with another id, such as a late answer to a request that timed out, are dropped.
      if (answer.value("id").toInt() == id) return answer;
    }
    // Checked after the buffered lines are read, so an answer that came just before the close is
    // still found.
    if (socket_.state() != QLocalSocket::ConnectedState) break;
    socket_.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  return {{"ok", false}, {"error", "io"}, {"message", "no answer"}};
}

bool AutomationClient::visible(const QString& name) {
  const QJsonObject r = find(name);
  return r.value("found").toBool() && r.value("visible").toBool();
}

QString AutomationClient::text(const QString& name) {
  return request({{"cmd", "text"}, {"name", name}}).value("text").toString();
}

bool AutomationClient::click(const QString& name) {
  return request({{"cmd", "click"}, {"name", name}}).value("ok").toBool();
}

bool AutomationClient::type(const QString& name, const QString& text) {
  return request({{"cmd", "type"}, {"name", name}, {"text", text}}).value("ok").toBool();
}

QImage AutomationClient::screenshot() {
  const QJsonObject r = request({{"cmd", "screenshot"}}, 30000);
  return QImage::fromData(QByteArray::fromBase64(r.value("png").toString().toLatin1()), "PNG");
}

bool AutomationClient::saveScreenshot(const QString& path) {
  const QImage image = screenshot();
  return !image.isNull() && image.save(path, "PNG");
}

bool AutomationClient::waitForVisible(const QString& name, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // Asks at least once, even with a timeout of 0.
  do {
    if (visible(name)) return true;
    QThread::msleep(50);
  } while (!deadline.hasExpired() && isConnected());
  return false;
}

bool AutomationClient::waitForText(const QString& name,
                                   const std::function<bool(const QString&)>& condition,
                                   int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  do {
    const QJsonObject r = find(name);
    // The text comes from the same answer as found, so the condition never sees the text of a
    // missing item.
    if (r.value("found").toBool() && condition(r.value("text").toString())) return true;
    QThread::msleep(50);
  } while (!deadline.hasExpired() && isConnected());
  return false;
}

}  // namespace testsupport

#pragma once
// The socket-message transport: one request per plain TCP connection. The client writes one
// scrambled JSON envelope (no length, no delimiter, its sending side left open), reads every
// byte until the server closes, unscrambles and parses the reply. The scrambling is what the
// peers speak; it is no encryption. Failures are reported inside the reply with the codes
// "6001" to "6008" and become ZELTException at the caller.

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QTcpSocket;

namespace app {

class AsyncEvent;
class ClockTimer;

// Each byte XOR k, k = n modulo 256 (n: the number of bytes).
QByteArray scrambleRequestBytes(QByteArray bytes);
// The first byte kept; byte i becomes received[i] XOR k XOR unscrambled[i - 1].
QByteArray unscrambleReplyBytes(QByteArray bytes);

struct MessageEnvelope {
  QString domain;                 // the host the request is meant for
  QString path;                   // the request path (with its query for carried requests)
  std::optional<QString> method;  // carried HTTP requests only
  std::optional<Json> headers;    // carried HTTP requests only
  Json data = Json::object();

  // Compact JSON: "domain", "path", "method" and "headers" when set, "data", "timestamp".
  // Throws when a text is not UTF-8.
  QByteArray toJson(qint64 timestampMs) const;
};

struct MessageReply {
  std::optional<Json> data;
  std::optional<Json> error;  // {"message", "code", "type"}

  // {"data": ...} when data is set, {"error": ...} when the error map is.
  Json dataMap() const;
  static MessageReply failure(const QString& message, const QString& code, const QString& type);
  // Strict UTF-8, then JSON ("6006" and "6007" otherwise).
  static MessageReply fromBytes(const QByteArray& unscrambled);
};

// At most two large replies are decoded on workers at once; waiters are served in order.
class DecryptGate {
 public:
  static constexpr int kPermits = 2;

  bool tryAcquire();
  // Waits for a permit; with a timeout, fails with "Decrypt semaphore timeout" past it.
  QCoro::Task<> acquire(std::optional<Milliseconds> timeout);
  void release();

  int inUse() const { return inUse_; }
  int waiting() const { return static_cast<int>(queue_.size()); }
  void reset();

 private:
  struct Waiter;
  int inUse_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The time-out failure of DecryptGate::acquire.
class GateTimeout : public std::runtime_error {
 public:
  GateTimeout() : std::runtime_error("Decrypt semaphore timeout") {}
};

// Up to 65,536 bytes at once; up to 524,287 on a worker when a permit is free (else at once);
// larger ones wait for a permit (up to `timeout`), then on a worker.
QCoro::Task<MessageReply> decodeReply(QByteArray bytes, std::optional<Milliseconds> timeout);

// The largest reply a session accepts (setting "backend.socket_reply_limit"); past it the
// exchange fails with "6003".
qint64 socketReplyLimit();

// Where sessions get their sockets: a plain QTcpSocket unless a factory is registered (tests
// register one whose sockets fail on purpose). The session owns what it returns.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  virtual QTcpSocket* createSocket() = 0;
};

// One exchange: created, connected, written, completed once (by the reply, a failure or the
// timer), closed. Whichever outcome comes first wins; later ones are dropped.
class SocketMessageSession : public QObject {
  Q_OBJECT
 public:
  // Starts the session timer when a timeout is given; it covers connecting, writing and
  // reading.
  SocketMessageSession(QString host, quint16 port, std::optional<Milliseconds> timeout,
                       QObject* parent = nullptr);
  ~SocketMessageSession() override;

  // Opens the connection; completes when it is open or the result is complete.
  QCoro::Task<> connect();
  // Starts reading and writes the scrambled envelope.
  void write(const MessageEnvelope& envelope);
  // The outcome, once complete.
  QCoro::Task<MessageReply> result();
  bool isComplete() const;
  void close();

 private:
  void complete(MessageReply reply);
  void onDone(QByteArray received);
  void destroyConnection();

  QString host_;
  quint16 port_;
  std::optional<Milliseconds> timeout_;
  QPointer<QTcpSocket> socket_;
  QPointer<ClockTimer> timer_;
  std::unique_ptr<AsyncEvent> completed_;
  std::unique_ptr<AsyncEvent> connected_;
  std::optional<MessageReply> result_;
  QByteArray received_;
  bool reading_ = false;
};

// The exchange of one API call: the URL's host as "domain", its path (no query) as "path",
// the data map as "data"; gives {"data": reply data} (an empty map when the reply's data is
// none) or throws ZELTException.
QCoro::Task<Json> exchangeEnvelope(QUrl url, std::optional<Milliseconds> timeout, Json data);

}  // namespace app

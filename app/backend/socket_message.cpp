/*
 * Sends one JSON envelope over a TCP socket and turns the bytes that come back into a
 * MessageReply. exchangeEnvelope drives a session through connect, write and result in that order;
 * socket signals and the session timer feed the same session, and the first outcome to arrive is
 * kept. The reply ends when the server closes the connection, after which the bytes are decoded
 * inline or on a worker thread, with DecryptGate limiting how many large decodes run at once.
 * Failures inside the session become replies with an error code, which exchangeEnvelope throws at
 * the end.
 */
#include "socket_message.h"

#include "backend_settings.h"

#include "api_errors.h"
#include "signing.h"

#include "app/core/async.h"
#include "app/core/service_locator.h"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

// XORs each byte with the low byte of the length: 300 bytes give the key 300 % 256 = 44, and 256
// bytes give 0, which changes nothing. The length stays the same, so a second pass restores the
// input.
QByteArray scrambleRequestBytes(QByteArray bytes) {
  const auto k = static_cast<char>(bytes.size() % 256);
  char* p = bytes.data();
  for (qsizetype i = 0, n = bytes.size(); i < n; ++i) p[i] = static_cast<char>(p[i] ^ k);
  return bytes;
}

QByteArray MessageEnvelope::toJson(qint64 timestampMs) const {
  Json envelope = Json::object();
  envelope["domain"] = toStd(domain);
  envelope["path"] = toStd(path);
  if (method) envelope["method"] = toStd(*method);
  if (headers) envelope["headers"] = *headers;
  envelope["data"] = data;
  envelope["timestamp"] = timestampMs;
  return QByteArray::fromStdString(envelope.dump());
}

// ---- DecryptGate ------------------------------------------------------------------------

struct DecryptGate::Waiter {
  std::unique_ptr<AsyncEvent> served = std::make_unique<AsyncEvent>();
  // Tells the two wake-ups apart, since a handed-over permit and an expired timeout both set the
  // event.
  bool granted = false;
};

bool DecryptGate::tryAcquire() {
  if (inUse_ >= kPermits) return false;
  ++inUse_;
  return true;
}

QCoro::Task<> DecryptGate::acquire(std::optional<Milliseconds> timeout) {
  if (inUse_ < kPermits) {
    ++inUse_;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>();
  queue_.push_back(waiter);
  if (timeout) {
    // The timer belongs to the waiter's event and goes with it.
    singleShot(*timeout, waiter->served.get(), [this, w = std::weak_ptr<Waiter>(waiter)] {
      auto waiter = w.lock();
      // A permit granted before the timer fired wins; the waiter then owns it and must not be
      // timed out.
      if (!waiter || waiter->granted) return;
      // Leaving the queue first keeps release() from handing a permit to a waiter that has given
      // up.
      std::erase(queue_, waiter);
      waiter->served->set();
    });
  }
  co_await waiter->served->wait();
  if (!waiter->granted) throw GateTimeout();
}

void DecryptGate::release() {
  if (queue_.empty()) {
    // After a reset the count may already be 0 while earlier holders still release, so it is kept
    // from going negative.
    if (inUse_ > 0) --inUse_;
    return;
  }
  // The permit passes to the first waiter; the count stays.
  auto waiter = queue_.front();
  queue_.pop_front();
  waiter->granted = true;
  waiter->served->set();
}

void DecryptGate::reset() {
  inUse_ = 0;
  queue_.clear();
}

// ---- decoding ---------------------------------------------------------------------------

namespace {

constexpr qsizetype kInlineLimit = 65536;
constexpr qsizetype kLargeReply = 524288;

MessageReply decodeNow(const QByteArray& bytes) {
  return MessageReply::fromBytes(unscrambleReplyBytes(bytes));
}

QCoro::Task<MessageReply> decodeOnWorker(QByteArray bytes) {
  // The worker gets its own copy of the bytes; the reply comes back through a pointer and is
  // moved out of it (a future hands out copies, and a copy walks the whole value).
  QFuture<std::shared_ptr<MessageReply>> future = QtConcurrent::run(
      [bytes = std::move(bytes)] { return std::make_shared<MessageReply>(decodeNow(bytes)); });
  std::shared_ptr<MessageReply> reply = co_await future;
  co_return std::move(*reply);
}

}  // namespace

// Picks the thread by size: up to 65536 bytes decode on the calling thread, 65537 to 524287 use a
// worker if a permit is free and otherwise decode here, and from 524288 on the call waits for a
// permit. The timeout limits that wait, not the decoding. A GateTimeout leaves before any permit
// is held, so nothing is released for it.
QCoro::Task<MessageReply> decodeReply(QByteArray bytes, std::optional<Milliseconds> timeout) {
  const qsizetype n = bytes.size();
  if (n <= kInlineLimit) co_return decodeNow(bytes);
  // Held: the permit goes back to the gate it came from, even after a reset meanwhile.
  const std::shared_ptr<DecryptGate> gate = heldService<DecryptGate>();
  if (n < kLargeReply) {
    if (!gate->tryAcquire()) co_return decodeNow(bytes);
  } else {
    co_await gate->acquire(timeout);
  }
  // The failure is kept until the permit is back, so success and failure share one release.
  std::exception_ptr failure;
  MessageReply reply;
  try {
    reply = co_await decodeOnWorker(std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  gate->release();
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

qint64 socketReplyLimit() { return read(settings::kSocketReplyLimit); }

namespace {
QString socketFailureText(QTcpSocket* socket) {
  return QStringLiteral("SocketException: ") +
         (socket ? socket->errorString() : QStringLiteral("no connection"));
}
const QString kSocketType = QStringLiteral("SocketException");
}  // namespace

// ---- SocketMessageSession ---------------------------------------------------------------

SocketMessageSession::SocketMessageSession(QString host, quint16 port,
                                           std::optional<Milliseconds> timeout, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      completed_(std::make_unique<AsyncEvent>()),
      connected_(std::make_unique<AsyncEvent>()) {
  // The timer starts at construction and so covers connecting, sending and receiving together;
  // onDone stops it before decoding.
  if (timeout_) {
    // Not a child of the session: the session may end inside the timer's own signal.
    timer_ = clock().createTimer(nullptr);
    timer_->setSingleShot(true);
    QObject::connect(timer_, &ClockTimer::timeout, this, [this] {
      if (isComplete()) return;
      destroyConnection();
      complete(MessageReply::failure(QStringLiteral("Connection timeout"), QStringLiteral("6004"),
                                     QStringLiteral("TimeoutException")));
    });
    timer_->start(*timeout_);
  }
}

SocketMessageSession::~SocketMessageSession() { close(); }

bool SocketMessageSession::isComplete() const { return result_.has_value(); }

void SocketMessageSession::complete(MessageReply reply) {
  // The first outcome stands. A later timeout, socket error or decoded reply is dropped.
  if (result_) return;
  result_ = std::move(reply);
  // Waiters may end the session as they resume: nothing of `this` is used after them.
  QPointer<SocketMessageSession> self(this);
  // Also set on failure, so that a caller still waiting in connect() resumes instead of hanging.
  connected_->set();
  if (self) completed_->set();
}

void SocketMessageSession::destroyConnection() {
  if (!socket_) return;
  QTcpSocket* socket = socket_;
  // Cleared and disconnected before abort(), whose signals would otherwise re-enter the handlers
  // of this session. Deletion is deferred because the call may come from inside one of the
  // socket's own signals.
  socket_ = nullptr;
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

// Does not throw when the connection fails: the failure is stored as the session's result, write()
// then does nothing and result() returns it.
QCoro::Task<> SocketMessageSession::connect() {
  if (isComplete()) co_return;
  auto factory = ServiceLocator::instance().find<SocketFactory>();
  QTcpSocket* socket = factory ? factory->createSocket() : new QTcpSocket;
  socket_ = socket;
  QObject::connect(socket, &QAbstractSocket::connected, this, [this] { connected_->set(); });
  QObject::connect(
      socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (isComplete()) return;
        // The server closing is the end of the reply, not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError && connected_->isSet()) return;
        // Read before destroyConnection(), which clears socket_ and with it the error text.
        const QString text = socketFailureText(socket_);
        const bool open = connected_->isSet();
        destroyConnection();
        // An error before the connection opened, such as a refused one, gives 6001; one after it
        // gives 6003.
        complete(MessageReply::failure(text, open ? QStringLiteral("6003") : QStringLiteral("6001"),
                                       kSocketType));
      });
  QObject::connect(socket, &QIODevice::readyRead, this, [this] {
    if (!reading_ || !socket_ || isComplete()) return;
    received_ += socket_->readAll();
    // A reply of exactly the limit is accepted; one byte more ends the session.
    if (received_.size() > socketReplyLimit()) {
      destroyConnection();
      complete(
          MessageReply::failure(QStringLiteral("SocketException: the reply is larger than %1 bytes")
                                    .arg(socketReplyLimit()),
                                QStringLiteral("6003"), kSocketType));
    }
  });
  QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] {
    if (!reading_ || !socket_ || isComplete()) return;
    // Picks up bytes still buffered at the close. The protocol has no length field here, so the
    // close itself marks the reply as whole.
    received_ += socket_->readAll();
    onDone(std::move(received_));
  });
  socket->connectToHost(host_, port_);
  // The session may be destroyed while this waits, so it is checked before any member is touched.
  QPointer<SocketMessageSession> self(this);
  co_await connected_->wait();
  // The timer fired before the connection opened.
  if (self && isComplete()) close();
}

void SocketMessageSession::write(const MessageEnvelope& envelope) {
  if (isComplete()) return;
  received_.clear();
  // Incoming bytes count as the reply from here on; until then the read and disconnect handlers
  // ignore them.
  if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) reading_ = true;
  QByteArray bytes;
  try {
    bytes = scrambleRequestBytes(envelope.toJson(requestTimestampMs()));
  } catch (const std::exception& e) {
    destroyConnection();
    complete(
        MessageReply::failure(QStringLiteral("FormatException: ") + QString::fromUtf8(e.what()),
                              QStringLiteral("6002"), QStringLiteral("FormatException")));
    return;
  }
  // write() returns the number of bytes accepted, or -1, so anything other than the full size is a
  // failed send.
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState ||
      socket_->write(bytes) != bytes.size()) {
    const QString text = socketFailureText(socket_);
    destroyConnection();
    complete(MessageReply::failure(text, QStringLiteral("6002"), kSocketType));
  }
}

namespace {
// A free coroutine that owns its bytes and holds the session weakly, so decoding can outlive the
// session; the reply is then discarded. A timeout in the gate's queue gets its own code, 6008,
// apart from decode failures with 6003.
QCoro::Task<> finishSession(QPointer<SocketMessageSession> session, QByteArray received,
                            std::optional<Milliseconds> timeout,
                            std::function<void(SocketMessageSession*, MessageReply)> done) {
  MessageReply reply;
  try {
    reply = co_await decodeReply(std::move(received), timeout);
  } catch (const GateTimeout&) {
    reply = MessageReply::failure(QStringLiteral("Decrypt queue timeout"), QStringLiteral("6008"),
                                  QStringLiteral("TimeoutException"));
  } catch (const std::exception& e) {
    reply = MessageReply::failure(QString::fromUtf8(e.what()), QStringLiteral("6003"),
                                  QStringLiteral("Exception"));
  }
  if (session) done(session, std::move(reply));
}
}  // namespace

void SocketMessageSession::onDone(QByteArray received) {
  if (timer_) {
    // Stopped here so that the connection timeout cannot fire while the reply is being decoded.
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
  destroyConnection();
  if (isComplete()) return;
  if (received.isEmpty()) {
    complete(MessageReply::failure(QStringLiteral("Empty response"), QStringLiteral("6005"),
                                   QStringLiteral("EmptyResponse")));
    return;
  }
  // The task is not awaited: a QCoro task starts at once and runs on after its handle is gone, and
  // the callback delivers the result.
  finishSession(QPointer<SocketMessageSession>(this), std::move(received), timeout_,
                [](SocketMessageSession* s, MessageReply reply) { s->complete(std::move(reply)); });
}

QCoro::Task<MessageReply> SocketMessageSession::result() {
  QPointer<SocketMessageSession> self(this);
  if (!isComplete()) co_await completed_->wait();
  // Copied, not moved, so that a repeated call gets the same reply. The fallback serves a session
  // that is gone by the time this resumes.
  MessageReply reply = self && result_ ? *result_
                                       : MessageReply::failure(QStringLiteral("Session closed"),
                                                               QStringLiteral("6003"), kSocketType);
  co_return reply;
}

// Can be called repeatedly, as both pointers are cleared. The timer has no parent, so it must be
// released here or in onDone.
void SocketMessageSession::close() {
  destroyConnection();
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
}

QCoro::Task<Json> exchangeEnvelope(QUrl url, std::optional<Milliseconds> timeout, Json data) {
  MessageEnvelope envelope;
  envelope.domain = url.host();
  envelope.path = url.path(QUrl::FullyEncoded);
  envelope.data = std::move(data);
  // QUrl gives -1 for a url without a port, which becomes 0 here.
  auto session = std::make_unique<SocketMessageSession>(
      url.host(), static_cast<quint16>(qMax(0, url.port())), timeout);
  // The steps need no checks in between, because a failure in one makes the next return early and
  // comes out of result().
  co_await session->connect();
  session->write(envelope);
  MessageReply reply = co_await session->result();
  session->close();
  if (reply.error) throw ZELTException::fromErrorMap(reply.error);
  // A reply without data becomes {}, while data of 5 becomes {"data": 5}.
  if (!reply.data) co_return Json::object();
  co_return Json{{"data", *reply.data}};
}

}  // namespace app

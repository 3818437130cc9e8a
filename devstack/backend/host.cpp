#include "host.h"

#include "http_wire.h"
#include "hub_forwarder.h"
#include "wire.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace devstack {

namespace {

// What a "garbage" fault sends: an answer cut off in the middle, so it is no JSON.
const QByteArray kGarbage = QByteArrayLiteral("{\"data\":{\"mark\":\"plenv");
// What a "binary" fault sends: bytes that are no UTF-8.
const QByteArray kBinary = QByteArrayLiteral("\xff\xfe\xc3\x28\xa0\xa1");

const QByteArray kJson = QByteArrayLiteral("application/json; charset=utf-8");

QByteArray renderHttp(const ApiReply& reply, const BackendState& state) {
  if (!reply.rawBody.isNull() || !reply.contentType.isEmpty())
    return httpResponse(reply.status, reply.contentType, reply.rawBody, reply.headers);
  Json body = Json::object();
  if (!reply.error.is_null()) {
    body["error"] = reply.error;
  } else {
    body["data"] = reply.data;
    const Json stamps = state.lastModified();
    if (!stamps.empty()) body["last_modified"] = stamps;
  }
  return httpResponse(reply.status, kJson, compact(body), reply.headers);
}

// The bytes of a "garbage" fault: the text given with it, else an answer cut off.
QByteArray garbageOf(const HostFault& fault) {
  return fault.body.is_string() ? QByteArray::fromStdString(fault.body.get<std::string>())
                                : kGarbage;
}

QByteArray renderFaultHttp(const HostFault& fault) {
  if (fault.kind == QLatin1String("garbage")) return httpResponse(200, kJson, garbageOf(fault));
  if (fault.kind == QLatin1String("binary")) return httpResponse(200, kJson, kBinary);
  // "status"
  if (fault.body.is_null()) {
    const QByteArray line = QByteArray::number(fault.status) + ' ' + reasonPhrase(fault.status);
    return httpResponse(
        fault.status, "text/html; charset=utf-8",
        "<html><head><title>" + line + "</title></head><body><h1>" + line + "</h1></body></html>");
  }
  if (fault.body.is_string())
    return httpResponse(fault.status, "text/html; charset=utf-8",
                        QByteArray::fromStdString(fault.body.get<std::string>()));
  return httpResponse(fault.status, kJson, compact(fault.body));
}

QByteArray socketForm(const ApiReply& reply) {
  if (!reply.error.is_null())
    return compact(Json{{"status", "fail"},
                        {"ok", "fail"},
                        {"reason", reply.error.value("message", std::string("error"))}});
  if (!reply.rawBody.isNull() || !reply.contentType.isEmpty())
    return compact(Json(reply.rawBody.toStdString()));
  return compact(reply.data);
}

// Query items as one object; a name that comes twice keeps its last value.
Json queryParams(const QByteArray& target) {
  Json params = Json::object();
  const qsizetype q = target.indexOf('?');
  if (q < 0) return params;
  for (const QByteArray& piece : target.mid(q + 1).split('&')) {
    if (piece.isEmpty()) continue;
    const qsizetype eq = piece.indexOf('=');
    const QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? piece : piece.left(eq));
    const QByteArray value =
        eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(piece.mid(eq + 1));
    params[key.toStdString()] = value.toStdString();
  }
  return params;
}

const QString kDispatcher = QStringLiteral("/light/dispatch/v2");

// Splits "path?query" into the request's path and the legacy dispatcher's command.
void setPathAndCommand(ApiRequest& request, const QString& pathAndQuery) {
  const qsizetype q = pathAndQuery.indexOf(QLatin1Char('?'));
  request.path = q < 0 ? pathAndQuery : pathAndQuery.left(q);
  if (request.path == kDispatcher && q >= 0) {
    const Json query = queryParams(pathAndQuery.toUtf8());
    request.cmd = textOf(query, "cmd");
  }
}

// HTTP and HTTPS of one host, over Qt's HTTP server; every answer is written by hand so that
// faults (delays, resets, cut answers) can be sent as they would come from a real host.
class HttpFront : public QAbstractHttpServer {
 public:
  explicit HttpFront(BackendHost* host) : QAbstractHttpServer(host), host_(host) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    if (host_->isDown()) {
      host_->sendLater(socket, {}, &devstack::resetConnection);
      return true;
    }
    ApiRequest r;
    r.host = host_->name();
    r.transport =
        qobject_cast<QSslSocket*>(socket) ? QStringLiteral("https") : QStringLiteral("http");
    r.peer = peerOf(socket);
    r.method = methodName(request.method());
    // The target as Qt's parser keeps it: percent-escapes as sent, except that escapes of
    // unreserved characters are decoded and hexadecimal digits upper-cased (the form every
    // encoder that follows RFC 3986 writes in the first place).
    r.target =
        request.url().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    setPathAndCommand(r, QString::fromUtf8(r.target));
    r.path = request.url().path();
    for (const auto& [name, value] : request.headers())
      r.headers[name.toStdString()] = value.toStdString();
    r.body = request.body();
    // The chat proxy's requests are unsigned and their bodies are the chat's own: the log keeps
    // their query only.
    const bool chat = host_->servesSocketMessages() && HubForwarder::isChatProxyPath(r.path);
    Json body = r.body.isEmpty() || chat
                    ? Json()
                    : Json::parse(r.body.begin(), r.body.end(), nullptr, false);
    if (body.is_object()) {
      r.params = std::move(body);
      r.sign = checkMapSignature(r.body, host_->state()->signing);
    } else {
      r.params = queryParams(r.target);
      r.sign = chat ? SignStatus::Missing : checkQuerySignature(r.target, host_->state()->signing);
    }

    const HostFault fault = host_->takeFault();
    if (chat && fault.kind == QLatin1String("none")) {
      proxyChat(request, socket, r);
      return true;
    }
    ApiReply reply;
    if (fault.kind == QLatin1String("none"))
      reply = host_->router()->dispatch(r);
    else if (fault.kind == QLatin1String("status"))
      reply.status = fault.status;
    host_->state()->record(r, reply, Json{{"fault", ss(fault.kind)}});

    if (fault.kind == QLatin1String("reset")) {
      host_->sendLater(socket, {}, &devstack::resetConnection);
      return true;
    }
    if (fault.kind == QLatin1String("empty")) {
      host_->sendLater(socket, {}, [](QTcpSocket* s) { s->disconnectFromHost(); });
      return true;
    }
    const QByteArray bytes = fault.kind == QLatin1String("none")
                                 ? renderHttp(reply, *host_->state())
                                 : renderFaultHttp(fault);
    QByteArray response = bytes;
    if (r.method == QLatin1String("HEAD")) response.truncate(response.indexOf("\r\n\r\n") + 4);
    const bool close = request.value("Connection").toLower() == "close";
    host_->sendLater(
        socket, response,
        close ? std::function<void(QTcpSocket*)>([](QTcpSocket* s) { s->disconnectFromHost(); })
              : std::function<void(QTcpSocket*)>(),
        reply.delayMs);
    return true;
  }

  void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

 private:
  // After the host's delay, the request goes on to the chat service; the log entry is made
  // when the service's status is known.
  void proxyChat(const QHttpServerRequest& request, QTcpSocket* socket, const ApiRequest& r) {
    ProxiedRequest p;
    p.method = r.method;
    p.target = r.target;
    p.headers = request.headers();
    p.body = r.body;
    p.via = host_->name();
    p.close = request.value("Connection").toLower() == "close";
    QPointer<BackendHost> host(host_);
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(host_->delayMs(), socket, [host, guard, p, r] {
      if (!host || !guard) return;
      host->forwarder()->proxyChat(p, guard, [host, r](int status) {
        if (!host) return;
        ApiReply recorded;
        recorded.status = status;
        host->state()->record(r, recorded, Json{{"fault", "none"}, {"proxied", "chat"}});
      });
    });
  }

  BackendHost* host_;
};

// One exchange of the socket-message transport: the client writes one scrambled envelope with
// no length and no delimiter and keeps its side open, so the request is complete when the
// bytes received so far, unscrambled with their own length, are one JSON object.
class SocketSession : public QObject {
 public:
  SocketSession(QTcpSocket* socket, BackendHost* host)
      : QObject(socket), socket_(socket), host_(host) {
    connect(socket, &QTcpSocket::readyRead, this, &SocketSession::onReadyRead);
    connect(socket, &QTcpSocket::readChannelFinished, this, [this] {
      onReadyRead();
      // The client closed its side before the request was whole: nothing will complete it.
      if (!done_) {
        done_ = true;
        socket_->disconnectFromHost();
      }
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, [this] {
      if (!done_) socket_->abort();
    });
    idle_.start(host->state()->socketIdleTimeoutMs);
  }

 private:
  void onReadyRead() {
    if (done_) {
      socket_->readAll();
      return;
    }
    buffer_ += socket_->readAll();
    if (buffer_.size() > host_->state()->socketMaxRequestBytes) {
      done_ = true;
      socket_->abort();
      return;
    }
    if (complete()) {
      done_ = true;
      idle_.stop();
      handle(wire::unscrambleRequest(buffer_));
    }
  }

  bool complete() const {
    const qsizetype n = buffer_.size();
    if (n < 2) return false;
    const auto k = static_cast<char>(n % 256);
    if ((buffer_[0] ^ k) != '{' || (buffer_[n - 1] ^ k) != '}') return false;
    const QByteArray plain = wire::unscrambleRequest(buffer_);
    return nlohmann::json::accept(plain.begin(), plain.end());
  }

  void handle(const QByteArray& plain) {
    const Json envelope = Json::parse(plain.begin(), plain.end(), nullptr, false);
    ApiRequest r;
    r.host = host_->name();
    r.transport = QStringLiteral("tcp");
    r.peer = peerOf(socket_);
    r.method = textOf(envelope, "method");
    setPathAndCommand(r, textOf(envelope, "path"));
    r.body = plain;
    QByteArray rawData;
    if (auto members = wire::objectMembers(plain))
      for (const auto& m : *members)
        if (m.key == QLatin1String("data")) rawData = m.rawValue;
    if (envelope.contains("data") && envelope["data"].is_object()) r.params = envelope["data"];
    if (envelope.contains("headers") && envelope["headers"].is_object())
      r.headers = envelope["headers"];
    r.sign = r.params.empty() && rawData.isEmpty()
                 ? SignStatus::Missing
                 : checkMapSignature(rawData, host_->state()->signing);
    const Json extra = {{"domain", ss(textOf(envelope, "domain"))},
                        {"carried", envelope.contains("method")}};

    const HostFault fault = host_->takeFault();
    if (fault.kind != QLatin1String("none")) {
      ApiReply recorded;
      if (fault.kind == QLatin1String("status")) recorded.status = fault.status;
      Json e = extra;
      e["fault"] = ss(fault.kind);
      host_->state()->record(r, recorded, e);
      if (fault.kind == QLatin1String("reset"))
        host_->sendLater(socket_, {}, &devstack::resetConnection);
      else if (fault.kind == QLatin1String("empty"))
        host_->sendLater(socket_, {}, closeAfterWrite);
      else if (fault.kind == QLatin1String("garbage"))
        send(garbageOf(fault));
      else if (fault.kind == QLatin1String("binary"))
        send(kBinary);
      else
        send(compact(ApiReply::refusal(QString::number(fault.status) + QLatin1Char(' ') +
                                       QString::fromLatin1(reasonPhrase(fault.status)))
                         .data));
      return;
    }
    if (envelope.contains("method")) {
      // A carried HTTP request: forwarded, answered in the hub form.
      host_->forwarder()->forward(envelope, host_->name(), this, [this, r, extra](Json answer) {
        ApiReply recorded;
        recorded.status = answer.value("status", 0);
        host_->state()->record(r, recorded, extra);
        send(compact(answer));
      });
      return;
    }
    const ApiReply reply = host_->router()->dispatch(r);
    host_->state()->record(r, reply, extra);
    send(socketForm(reply), reply.delayMs);
  }

  void send(const QByteArray& plain, int extraDelayMs = 0) {
    host_->sendLater(socket_, wire::scrambleReply(plain), closeAfterWrite, extraDelayMs);
  }
  static void closeAfterWrite(QTcpSocket* s) { s->disconnectFromHost(); }

  QTcpSocket* socket_;
  BackendHost* host_;
  QByteArray buffer_;
  bool done_ = false;
  QTimer idle_;
};

}  // namespace

BackendHost::BackendHost(HostSpec spec, const Router* router, BackendState* state,
                         QSslConfiguration tls, HubForwarder* forwarder, QObject* parent)
    : QObject(parent),
      spec_(std::move(spec)),
      router_(router),
      state_(state),
      tls_(std::move(tls)),
      forwarder_(forwarder) {}

BackendHost::~BackendHost() { releasePorts(); }

bool BackendHost::start(QString* error) {
  auto* front = new HttpFront(this);
  httpFront_ = front;
  tlsServer_ = new QSslServer(this);
  tlsServer_->setSslConfiguration(tls_);
  plainServer_ = new QTcpServer(this);
  if (servesSocketMessages()) {
    socketServer_ = new QTcpServer(this);
    connect(socketServer_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = socketServer_->nextPendingConnection()) {
        if (down_) {
          connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
          resetConnection(s);
          continue;
        }
        new SocketSession(s, this);
      }
    });
  }
  if (!listenAll(error)) return false;
  front->bind(tlsServer_);
  front->bind(plainServer_);
  return true;
}

std::array<BackendHost::Listener, 3> BackendHost::listeners() {
  return {{{tlsServer_, &spec_.httpsPort, "https"},
           {plainServer_, &spec_.httpPort, "http"},
           {socketServer_, &spec_.tcpPort, "tcp"}}};
}

bool BackendHost::listenAll(QString* error) {
  for (const Listener& l : listeners()) {
    if (!l.server || l.server->isListening()) continue;
    // A host brought back up listens on its port again. Another process's socket can hold
    // that port for a moment after the host let it go, so an address in use is retried
    // for up to a second before the restart fails.
    bool listening = l.server->listen(spec_.address, *l.port);
    for (int attempt = 0; !listening && *l.port != 0 && attempt < 20 &&
                          l.server->serverError() == QAbstractSocket::AddressInUseError;
         ++attempt) {
      QThread::msleep(50);
      listening = l.server->listen(spec_.address, *l.port);
    }
    if (!listening) {
      if (error)
        *error = QStringLiteral("%1: cannot listen for %2 on %3:%4: %5")
                     .arg(spec_.name, QLatin1String(l.what), spec_.address.toString())
                     .arg(*l.port)
                     .arg(l.server->errorString());
      return false;
    }
    // Later restarts of the host listen on the same port again.
    *l.port = l.server->serverPort();
  }
  return true;
}

bool BackendHost::setDown(bool down, QString* error) {
  down_ = down;
  if (down) {
    for (const Listener& l : listeners())
      if (l.server) l.server->close();
    holdPorts();
    return true;
  }
  const bool listening = listenAll(error);
  releasePorts();
  return listening;
}

// A host that is down keeps its ports bound without listening: connecting is refused, and the
// kernel gives the ports to no other socket that asks for any free port (a socket bound, even
// one that allows its address to be reused, is a conflict for that choice), so the host finds
// them free when it comes back. Its own listeners, which allow reuse too, bind beside them.
void BackendHost::holdPorts() {
  releasePorts();
  const bool v6 = spec_.address.protocol() == QAbstractSocket::IPv6Protocol;
  for (const Listener& l : listeners()) {
    const quint16 port = *l.port;
    if (!l.server || port == 0) continue;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      const Q_IPV6ADDR bytes = spec_.address.toIPv6Address();
      std::memcpy(&a->sin6_addr, &bytes, sizeof bytes);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(spec_.address.toIPv4Address());
      length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0)
      heldPorts_.push_back(fd);
    else
      ::close(fd);
  }
}

void BackendHost::releasePorts() {
  for (const int fd : heldPorts_) ::close(fd);
  heldPorts_.clear();
}

void BackendHost::clearFaults() {
  delayMs_ = 0;
  fault_ = HostFault{};
}

HostFault BackendHost::takeFault() {
  HostFault now = fault_;
  if (fault_.kind != QLatin1String("none") && fault_.times > 0 && --fault_.times == 0)
    fault_ = HostFault{};
  return now;
}

QString BackendHost::httpsUrl() const {
  return QStringLiteral("https://%1:%2").arg(urlHost(spec_.address)).arg(spec_.httpsPort);
}
QString BackendHost::httpUrl() const {
  return QStringLiteral("http://%1:%2").arg(urlHost(spec_.address)).arg(spec_.httpPort);
}
QString BackendHost::tcpUrl() const {
  if (!servesSocketMessages()) return {};
  return QStringLiteral("tcp://%1:%2").arg(urlHost(spec_.address)).arg(spec_.tcpPort);
}

Json BackendHost::describe() const {
  Json d = {{"name", ss(spec_.name)}, {"role", ss(spec_.role)}};
  if (!spec_.channel.isEmpty()) d["channel"] = ss(spec_.channel);
  if (!spec_.service.isEmpty()) d["service"] = ss(spec_.service);
  d["address"] = ss(spec_.address.toString());
  d["https"] = ss(httpsUrl());
  d["http"] = ss(httpUrl());
  if (servesSocketMessages()) d["tcp"] = ss(tcpUrl());
  d["down"] = down_;
  d["delay_ms"] = delayMs_;
  d["fault"] = Json{{"kind", ss(fault_.kind)},
                    {"status", fault_.status},
                    {"body", fault_.body},
                    {"times", fault_.times}};
  return d;
}

void BackendHost::sendLater(QTcpSocket* socket, QByteArray bytes,
                            std::function<void(QTcpSocket*)> then, int extraDelayMs) {
  QPointer<QTcpSocket> guard(socket);
  QTimer::singleShot(delayMs_ + qMax(0, extraDelayMs), socket,
                     [this, guard, bytes = std::move(bytes), then = std::move(then)] {
                       if (!guard) return;
                       if (down_) {
                         resetConnection(guard);
                         return;
                       }
                       if (!bytes.isEmpty()) guard->write(bytes);
                       if (then) then(guard);
                     });
}

}  // namespace devstack

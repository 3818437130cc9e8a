/*
 * Serves one shared ChatService over sockets, with a listener for production, one for test and a
 * separate control server. The constructor builds the service and registers the control routes;
 * start then checks the settings, opens the ports and tells the service the base of its file
 * links. From there ChatFront turns each HTTP request into a ChatRequest, passes it on under its
 * deployment's name and writes the reply from a timer. describe reads the ports that start filled
 * in, so it is of use after start.
 */
#include "chat_server.h"

#include "http_wire.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace devstack::chat {

namespace {

// One deployment's HTTP and HTTPS: every answer written by hand, after the delay a fault asks
// for, or a reset instead of an answer.
class ChatFront : public QAbstractHttpServer {
 public:
  ChatFront(ChatService& service, QString name, QObject* parent)
      : QAbstractHttpServer(parent), service_(service), name_(std::move(name)) {}

 protected:
  // Returns true for each request, since the service has an answer for unknown paths too;
  // missingHandler can therefore stay empty.
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    ChatRequest r;
    r.service = name_;
    r.transport =
        qobject_cast<QSslSocket*>(socket) ? QStringLiteral("https") : QStringLiteral("http");
    r.peer = peerOf(socket);
    r.method = methodName(request.method());
    r.path = request.url().path();
    // Kept percent-encoded because the handlers decode it through QUrlQuery; decoded here, a %26
    // inside a value would turn into a separator.
    r.query = request.url().query(QUrl::FullyEncoded).toUtf8();
    r.headers = request.headers();
    r.body = request.body();
    const ChatReply reply = service_.handle(r);
    const bool close = request.value("Connection").toLower() == "close";
    QPointer<QTcpSocket> guard(socket);
    const QByteArray bytes =
        reply.reset ? QByteArray() : httpResponse(reply.status, reply.contentType, reply.body);
    // The socket is the timer's context, so a client that leaves during the delay cancels the
    // write. The bytes are captured by value because reply ends with this function.
    QTimer::singleShot(reply.delayMs, socket, [guard, bytes, reset = reply.reset, close] {
      if (!guard) return;
      if (reset) {
        resetConnection(guard);
        return;
      }
      guard->write(bytes);
      // disconnectFromHost lets the bytes just written go out before it closes.
      if (close) guard->disconnectFromHost();
    });
    return true;
  }

  void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

 private:
  ChatService& service_;
  QString name_;
};

}  // namespace

// The pointers own nothing: Qt frees the servers and the front through their QObject parents. tls
// stays null without a certificate.
struct ChatServer::Listener {
  QString name;
  QHostAddress address;
  quint16 httpsPort = 0;
  quint16 httpPort = 0;
  QSslServer* tls = nullptr;
  QTcpServer* plain = nullptr;
  ChatFront* front = nullptr;
};

ChatServer::ChatServer(Json settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  // A given script replaces the built-in one here, yet no default is lost, because
  // ChatService::reset merges it over the built-in script.
  Json serviceSettings = ChatService::builtInSettings();
  for (const char* key : {"client_id", "script"})
    if (settings_.contains(key)) serviceSettings[key] = settings_[key];
  service_ = std::make_unique<ChatService>(serviceSettings);
  addChatControls(control_, *service_);
}

ChatServer::~ChatServer() = default;

bool ChatServer::start(QString* error) {
  const Json tlsSettings = settings_.value("tls", Json::object());
  const QByteArray certificate =
      QByteArray::fromStdString(tlsSettings.value("certificate", std::string()));
  const QByteArray key = QByteArray::fromStdString(tlsSettings.value("key", std::string()));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const bool withTls = !certificate.isEmpty() && !key.isEmpty();
  if (withTls) {
    tls.setLocalCertificate(QSslCertificate(certificate));
    // Loads elliptic curve keys; an RSA key gives a null key, and start fails below.
    tls.setPrivateKey(QSslKey(key, QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (tls.localCertificate().isNull() || tls.privateKey().isNull()) {
      if (error) *error = QStringLiteral("the TLS certificate or key does not parse");
      return false;
    }
  }

  const Json services = settings_.value("services", Json::object());
  for (const char* name : {"production", "test"}) {
    const Json s = services.value(name, Json::object());
    auto l = std::make_unique<Listener>();
    l->name = QString::fromLatin1(name);
    l->address = QHostAddress(qs(s.value("address", std::string("127.0.0.1"))));
    l->httpsPort = s.value("https_port", 0);
    l->httpPort = s.value("http_port", 0);
    // Text that is no IP address, such as a host name, gives a null address and is refused too.
    if (l->address.isNull() || !l->address.isLoopback()) {
      if (error) *error = QStringLiteral("%1: the address must be a loopback address").arg(l->name);
      return false;
    }
    l->front = new ChatFront(*service_, l->name, this);
    if (withTls) {
      l->tls = new QSslServer(this);
      l->tls->setSslConfiguration(tls);
    }
    l->plain = new QTcpServer(this);
    if (!listen(*l, error)) return false;
    // Has to follow listen: with a wanted port of 0 the real number is known only then.
    service_->setFilesBase(
        l->name,
        QStringLiteral("%1://%2:%3")
            .arg(withTls ? QStringLiteral("https") : QStringLiteral("http"), urlHost(l->address))
            .arg(withTls ? l->httpsPort : l->httpPort));
    listeners_.push_back(std::move(l));
  }

  const Json control = settings_.value("control", Json::object());
  const QHostAddress address(qs(control.value("address", std::string("127.0.0.1"))));
  const quint16 port = control_.listen(address, control.value("port", 0));
  if (port == 0) {
    if (error) *error = QStringLiteral("control: cannot listen on %1").arg(address.toString());
    return false;
  }
  controlUrl_ = QStringLiteral("http://%1:%2").arg(urlHost(address)).arg(port);
  return true;
}

// Writes the port in use back over the wanted one, so a 0 becomes the number the system picked.
bool ChatServer::listen(Listener& l, QString* error) {
  struct {
    QTcpServer* server;
    quint16* port;
    const char* what;
  } wanted[] = {{l.tls, &l.httpsPort, "https"}, {l.plain, &l.httpPort, "http"}};
  for (auto& w : wanted) {
    if (!w.server) continue;
    if (!w.server->listen(l.address, *w.port)) {
      if (error)
        *error = QStringLiteral("%1: cannot listen for %2 on %3:%4: %5")
                     .arg(l.name, QLatin1String(w.what), l.address.toString())
                     .arg(*w.port)
                     .arg(w.server->errorString());
      return false;
    }
    *w.port = w.server->serverPort();
    l.front->bind(w.server);
  }
  return true;
}

Json ChatServer::describe() const {
  Json out = Json::object();
  for (const auto& l : listeners_) {
    Json urls = Json::object();
    if (l->tls)
      urls["https"] =
          ss(QStringLiteral("https://%1:%2").arg(urlHost(l->address)).arg(l->httpsPort));
    urls["http"] = ss(QStringLiteral("http://%1:%2").arg(urlHost(l->address)).arg(l->httpPort));
    out[ss(l->name)] = urls;
  }
  out["control"] = ss(controlUrl_);
  return out;
}

}  // namespace devstack::chat

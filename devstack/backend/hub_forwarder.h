#pragma once
// The hub's side of forwarded requests.
//
// A carried HTTP request (socket-message transport): an envelope with "method" and "headers" is
// sent on to its "domain" and the answer comes back in the hub form ("status", "headers",
// "data"; "ok" "fail" and a "reason" when the request could not be forwarded). Only loopback
// domains are reached, so the development hub is no proxy to anywhere else.
//
// The chat proxy: "/proxy/wendle" + P on a hub, over HTTP(S) or carried, goes to the chat
// service's production base + P, unsigned, with the method, query, headers and body as they
// came and a Via header naming the hub. Carried, the envelope's domain is not used and a
// multipart body is refused (the hub form carries JSON only).

#include "http_wire.h"
#include "json.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>

#include <functional>

class QNetworkRequest;
class QTcpSocket;

namespace devstack {

struct ProxiedRequest {
  QString method;
  QByteArray target;  // "/proxy/wendle/..." with its query, as received
  HeaderList headers;
  QByteArray body;
  QString via;  // the hub's name
  bool close = false;
};

class HubForwarder : public QObject {
  Q_OBJECT
 public:
  HubForwarder(QList<QSslCertificate> trusted, QObject* parent = nullptr);

  // A carried request that reached the hub `hub`; `done` runs with the hub answer unless
  // `context` is gone by then.
  void forward(const Json& envelope, const QString& hub, QObject* context,
               std::function<void(Json)> done);

  // The chat service's production base URL; empty: no chat service runs.
  void setChatUpstream(const QString& baseUrl) { chatUpstream_ = baseUrl; }
  static bool isChatProxyPath(const QString& path);
  // Sends the request on and streams the answer to `socket` as it arrives: the service's status
  // and headers, the body chunked. Without an answer (no service, refused, reset before the
  // headers) the client gets a 502; a service that breaks off in the body breaks off the
  // client's connection. `done` runs with the status (0 without an answer).
  void proxyChat(const ProxiedRequest& request, QTcpSocket* socket, std::function<void(int)> done);

 private:
  QNetworkRequest prepare(const QUrl& url, int transferTimeoutMs) const;

  QNetworkAccessManager nam_;
  QList<QSslCertificate> trusted_;
  QString chatUpstream_;
};

}  // namespace devstack

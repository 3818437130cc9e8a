/*
 * Builds complete HTTP/1.1 answers as bytes and turns methods and addresses into text; one
 * function cuts a connection off instead of answering. The functions keep no state and can be
 * called in any order, httpResponse taking its status text from reasonPhrase.
 */
#include "http_wire.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace devstack {

// A status outside the list still gets a phrase: 418 gives "Status 418".
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status " + QByteArray::number(status);
  }
}

// The length is counted from `body` and written even when it is 0, so a client knows where the
// answer ends without waiting for a close. `headers` must not hold a Content-Length, which would
// then go out twice.
QByteArray httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                        const HeaderList& headers) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
  return out + body;
}

QString methodName(QHttpServerRequest::Method method) {
  switch (method) {
    case QHttpServerRequest::Method::Get:
      return QStringLiteral("GET");
    case QHttpServerRequest::Method::Put:
      return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete:
      return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Post:
      return QStringLiteral("POST");
    case QHttpServerRequest::Method::Head:
      return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options:
      return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch:
      return QStringLiteral("PATCH");
    default:
      return QStringLiteral("OTHER");
  }
}

QString peerOf(const QTcpSocket* socket) {
  const QHostAddress a = socket->peerAddress();
  bool v4 = false;
  const quint32 ip4 = a.toIPv4Address(&v4);
  return v4 ? QHostAddress(ip4).toString() : a.toString();
}

// The brackets keep the address's colons apart from the one before a port.
QString urlHost(const QHostAddress& a) {
  return a.protocol() == QAbstractSocket::IPv6Protocol
             ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
             : a.toString();
}

void resetConnection(QTcpSocket* socket) {
  const qintptr fd = socket->socketDescriptor();
  if (fd >= 0) {
    // Lingering switched on with a time of zero makes the close discard unsent data and send RST.
    // It has to be set before abort(), which closes the descriptor.
    const linger noLinger{1, 0};
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  }
  socket->abort();
}

}  // namespace devstack

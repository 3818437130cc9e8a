/*
 * Sends on requests that reached a development hub, in two forms that share one network manager,
 * one list of trusted certificates and the chat base URL. The JSON form picks a target from the
 * envelope, waits for the whole answer and hands it back as one JSON object. The chat form writes
 * HTTP to the client's socket piece by piece as the answer comes in. Both return before the answer
 * arrives and finish in signal handlers, but a request refused at once runs its callback inside
 * the call.
 */
#include "hub_forwarder.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace devstack {

namespace {

const QString kChatPrefix = QStringLiteral("/proxy/wendle");

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// These headers belong to a single connection or to the framing of one message, and both are made
// anew for the next hop. The test serves requests and answers alike; a copied Content-Length would
// contradict the chunked framing that proxyChat() writes.
bool isHopByHop(const QString& name) {
  static const QStringList names = {
      QStringLiteral("host"),       QStringLiteral("content-length"),
      QStringLiteral("connection"), QStringLiteral("transfer-encoding"),
      QStringLiteral("keep-alive"), QStringLiteral("upgrade"),
      QStringLiteral("te"),         QStringLiteral("trailer")};
  return names.contains(name.toLower()) || name.toLower().startsWith(QLatin1String("proxy-"));
}

Json refusal(const QString& reason) { return Json{{"ok", "fail"}, {"reason", ss(reason)}}; }

// What follows the chat prefix in a target: "/api/v1/..." (a bare prefix gives "/").
QByteArray chatRest(const QByteArray& target) {
  // Cuts by length without looking at the prefix, so the target must already have passed
  // isChatProxyPath().
  QByteArray rest = target.mid(kChatPrefix.size());
  // "/proxy/wendle?a=1" becomes "/?a=1", so that the query does not stick to the last path segment
  // of the base URL.
  if (rest.isEmpty() || rest.startsWith('?')) rest.prepend('/');
  return rest;
}

// isChatProxyPath() expects a path without its query; "/proxy/wendle?a=1" would otherwise not
// count as a chat path.
QByteArray pathOf(const QByteArray& target) {
  const qsizetype q = target.indexOf('?');
  return q < 0 ? target : target.left(q);
}

QByteArray viaValue(const QString& hub) { return "1.1 plenvik-devstack-" + hub.toUtf8(); }

// The size is in hex: 26 bytes go out after "1a". Empty data would give "0" and a blank line,
// which ends the body, so callers must skip it.
QByteArray chunk(const QByteArray& data) {
  return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

}  // namespace

HubForwarder::HubForwarder(QList<QSslCertificate> trusted, QObject* parent)
    : QObject(parent), nam_(this), trusted_(std::move(trusted)) {}

bool HubForwarder::isChatProxyPath(const QString& path) {
  // The slash keeps a longer name such as "/proxy/wendle2" from matching.
  return path == kChatPrefix || path.startsWith(kChatPrefix + QLatin1Char('/'));
}

QNetworkRequest HubForwarder::prepare(const QUrl& url, int transferTimeoutMs) const {
  QNetworkRequest request(url);
  // A redirect goes back to the caller as an ordinary 3xx answer; following it here could lead to
  // an address that the loopback check in forward() has not seen.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setTransferTimeout(transferTimeoutMs);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Replaces the default authorities instead of adding to them, so an HTTPS target must have a
  // certificate that chains to this list.
  tls.setCaCertificates(trusted_);
  request.setSslConfiguration(tls);
  return request;
}

void HubForwarder::forward(const Json& envelope, const QString& hub, QObject* context,
                           std::function<void(Json)> done) {
  const QByteArray target = textOf(envelope, "path").toUtf8();
  const bool chat = isChatProxyPath(QString::fromUtf8(pathOf(target)));
  QUrl url;
  if (chat) {
    if (chatUpstream_.isEmpty()) {
      done(refusal(QStringLiteral("no chat service runs in the development stack")));
      return;
    }
    url = QUrl::fromEncoded(chatUpstream_.toUtf8() + chatRest(target));
  } else {
    const QString domain = textOf(envelope, "domain");
    const QUrl base(domain);
    if (!base.isValid() ||
        (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https")) ||
        !isLoopbackHost(base.host())) {
      done(refusal(QStringLiteral("the development hub does not reach ") + domain));
      return;
    }
    const QString prefix =
        base.toString(QUrl::StripTrailingSlash | QUrl::RemoveQuery | QUrl::RemoveFragment);
    url = QUrl::fromEncoded(prefix.toUtf8() + target);
  }
  if (!url.isValid()) {
    done(refusal(QStringLiteral("bad path")));
    return;
  }
  QNetworkRequest request = prepare(url, 25000);
  bool hasContentType = false;
  if (auto h = envelope.find("headers"); h != envelope.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      const QString name = qs(it.key());
      if (isHopByHop(name)) continue;
      QString value;
      // A list becomes one header line: ["a", "b"] is sent as "a, b". Values that are not strings
      // go out as their JSON text.
      if (it->is_array()) {
        QStringList parts;
        for (const auto& v : *it)
          parts << (v.is_string() ? qs(v.get<std::string>()) : qs(v.dump()));
        value = parts.join(QStringLiteral(", "));
      } else {
        value = it->is_string() ? qs(it->get<std::string>()) : qs(it->dump());
      }
      if (name.compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0) {
        hasContentType = true;
        if (chat && value.trimmed().startsWith(QLatin1String("multipart/"), Qt::CaseInsensitive)) {
          done(refusal(QStringLiteral("attachments are not carried")));
          return;
        }
      }
      request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
  }
  if (chat) request.setRawHeader("Via", viaValue(hub));
  const QByteArray method = textOf(envelope, "method", QStringLiteral("GET")).toUpper().toLatin1();
  const Json data = envelope.contains("data") ? envelope["data"] : Json::object();
  const bool bodiless = method == "GET" || method == "HEAD" || method == "DELETE";
  QByteArray body;
  // Missing data counts as an empty object. GET, HEAD and DELETE then go without a body, while a
  // POST still sends the empty object; a DELETE with fields in its data sends them.
  if (!(bodiless && data.is_object() && data.empty())) body = compact(data);
  if (!body.isEmpty() && !hasContentType)
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json; charset=utf-8"));

  QNetworkReply* reply = nam_.sendCustomRequest(request, method, body);
  // deleteLater only takes effect back in the event loop, so the handler connected next can still
  // read the reply. This connection does not depend on the context, so the reply is freed even
  // when the context is gone.
  connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
  connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer came at all. An answer such as 404 or 500 has one and is
    // passed on like a success.
    if (!status.isValid()) {
      done(refusal(reply->errorString()));
      return;
    }
    Json headers = Json::object();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
      const std::string key = name.toStdString();
      const std::string text = value.toStdString();
      // The first value is stored as a string, a second turns it into an array of both, and
      // further ones are appended.
      auto it = headers.find(key);
      if (it == headers.end())
        headers[key] = text;
      else if (it->is_array())
        it->push_back(text);
      else
        *it = Json::array({*it, text});
    }
    Json answer = {{"status", status.toInt()}, {"headers", headers}};
    const QByteArray bytes = reply->readAll();
    if (!bytes.isEmpty()) {
      // Parsing without exceptions lets a body that is not JSON travel as a string. An empty body
      // leaves "data" out.
      Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
      answer["data"] = parsed.is_discarded() ? Json(bytes.toStdString()) : parsed;
    }
    done(std::move(answer));
  });
}

void HubForwarder::proxyChat(const ProxiedRequest& p, QTcpSocket* socket,
                             std::function<void(int)> done) {
  // The client may leave while the service is still working; the guarded pointer turns null when
  // the socket is deleted, and the handlers test it before they write.
  QPointer<QTcpSocket> client(socket);
  // Writes a complete response of its own, so it may only run while no head has been sent. Both
  // uses keep to that: one comes before the request, the other when no status arrived.
  auto badGateway = [client, close = p.close](const QString& why) {
    if (!client) return;
    client->write(httpResponse(502, "text/plain; charset=utf-8", why.toUtf8()));
    if (close) client->disconnectFromHost();
  };
  const QUrl url = QUrl::fromEncoded(chatUpstream_.toUtf8() + chatRest(p.target));
  if (chatUpstream_.isEmpty() || !url.isValid()) {
    badGateway(chatUpstream_.isEmpty()
                   ? QStringLiteral("no chat service runs in the development stack")
                   : QStringLiteral("bad path"));
    done(0);
    return;
  }
  QNetworkRequest request = prepare(url, 200000);
  // Repeated headers travel as one, their values joined (RFC 9110, 5.3).
  QList<QByteArray> names;
  // Keyed by the lower-case name, while the list keeps the first spelling and the order: "Accept:
  // a" and "accept: b" leave as "Accept: a, b".
  QHash<QByteArray, QByteArray> values;
  bool acceptsEncodings = false;
  for (const auto& [name, value] : p.headers) {
    if (isHopByHop(QString::fromLatin1(name))) continue;
    const QByteArray key = name.toLower();
    // Qt decompresses an answer itself only if the request does not set this header, so the flag
    // tells whether Content-Encoding still fits the bytes passed on.
    if (key == "accept-encoding") acceptsEncodings = true;
    if (!values.contains(key)) {
      names << name;
      values.insert(key, value);
    } else {
      values[key] += ", " + value;
    }
  }
  for (const QByteArray& name : names) request.setRawHeader(name, values.value(name.toLower()));
  const QByteArray via = values.value("via");
  // Replaces the value set in the loop above with the same chain plus this hub at its end.
  request.setRawHeader("Via", via.isEmpty() ? viaValue(p.via) : via + ", " + viaValue(p.via));

  // A request without a body goes without one (no Content-Length: 0 added).
  QNetworkReply* reply = p.body.isEmpty()
                             ? nam_.sendCustomRequest(request, p.method.toLatin1())
                             : nam_.sendCustomRequest(request, p.method.toLatin1(), p.body);
  connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
  // Aborting also emits finished, so the last handler still runs and reports through the callback.
  if (client) connect(client, &QAbstractSocket::disconnected, reply, &QNetworkReply::abort);

  struct Stream {
    bool headSent = false;
    bool bodiless = false;
  };
  // The handlers outlive this call and each holds its own copy of the captures, so the flags have
  // to be shared for the head to go out once.
  auto stream = std::make_shared<Stream>();
  const bool head = p.method == QLatin1String("HEAD");
  // Called from all three handlers; the first call that finds a status writes the head and later
  // ones do nothing.
  auto writeHead = [reply, client, stream, head, acceptsEncodings] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (stream->headSent || !status.isValid() || !client) return;
    stream->headSent = true;
    const int code = status.toInt();
    // These answers have no body, so chunk framing after them would be read as the start of the
    // next response.
    stream->bodiless = head || code == 204 || code == 304 || code < 200;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reasonPhrase(code) + "\r\n";
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
      if (isHopByHop(QString::fromLatin1(name))) continue;
      // Without the client's Accept-Encoding the service's coding was the proxy's to undo.
      if (!acceptsEncodings && name.compare("content-encoding", Qt::CaseInsensitive) == 0) continue;
      out += name + ": " + value + "\r\n";
    }
    if (!stream->bodiless) out += "Transfer-Encoding: chunked\r\n";
    client->write(out + "\r\n");
  };
  connect(reply, &QNetworkReply::metaDataChanged, reply, writeHead);
  connect(reply, &QNetworkReply::readyRead, reply, [reply, client, stream, writeHead] {
    // The head must precede the first chunk, whichever signal comes first.
    writeHead();
    const QByteArray data = reply->readAll();
    if (client && stream->headSent && !stream->bodiless && !data.isEmpty())
      client->write(chunk(data));
  });
  connect(
      reply, &QNetworkReply::finished, reply,
      [reply, client, stream, writeHead, badGateway, close = p.close, done = std::move(done)] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
          badGateway(QStringLiteral("the chat service does not answer: ") + reply->errorString());
          done(0);
          return;
        }
        writeHead();
        const QByteArray data = reply->readAll();
        const auto error = reply->error();
        // Errors below 100 are the connection's own: the answer was cut off.
        const bool cut = error != QNetworkReply::NoError && error < 100;
        if (client) {
          // The closing chunk is left out and the connection reset, so that the client cannot take
          // a partial body for a whole one.
          if (cut) {
            resetConnection(client);
          } else if (!stream->bodiless) {
            if (!data.isEmpty()) client->write(chunk(data));
            client->write("0\r\n\r\n");
          }
          if (close && !cut) client->disconnectFromHost();
        }
        done(status.toInt());
      });
}

}  // namespace devstack

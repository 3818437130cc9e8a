/*
 * Sends the chat's HTTP requests either through an ordinary client or as one socket-message
 * exchange. send lets usesTunnelTransport decide by the URL and the current HostState;
 * sendInTunnel then turns the request into an envelope, runs a session of its own for it and turns
 * the reply back into an HTTP response. Failures of the exchange arrive inside the reply and
 * become exceptions only in toHttpResponse.
 */
#include "tunnel_http_client.h"

#include "api_errors.h"
#include "host_state.h"

#include "app/core/service_locator.h"

#include <QStringDecoder>

#include <cmath>

namespace app {

namespace {

// An explicit port wins, then the default of the scheme; other schemes without a port give 0.
// Serves both the host comparison and the session's connection, so the two agree on the port.
int effectivePort(const QUrl& url) {
  if (url.port() >= 0) return url.port();
  if (url.scheme() == QLatin1String("https")) return 443;
  if (url.scheme() == QLatin1String("http")) return 80;
  return 0;
}

QString pathAndQuery(const QUrl& url) {
  QString path = url.path(QUrl::FullyEncoded);
  if (url.hasQuery()) path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
  return path;
}

}  // namespace

bool usesTunnelTransport(const QUrl& url) {
  if (url.scheme() == QLatin1String("tcp")) return true;
  auto& state = service<HostState>();
  if (state.apiMode() != QLatin1String("zelt")) return false;
  const QUrl host(state.chosenHost, QUrl::StrictMode);
  if (!host.isValid() || host.scheme().isEmpty()) return false;
  return url.scheme() == host.scheme() && url.host() == host.host() &&
         effectivePort(url) == effectivePort(host);
}

BackendTunnelAwareHttpClient::BackendTunnelAwareHttpClient() : inner_(createHttpClient()) {}

QCoro::Task<HttpResponse> BackendTunnelAwareHttpClient::send(HttpRequest request) {
  if (usesTunnelTransport(request.url)) co_return co_await sendInTunnel(std::move(request));
  co_return co_await inner_->send(std::move(request));
}

// Only the inner client outlives a request; each carried request owns its session and closes it
// itself.
void BackendTunnelAwareHttpClient::close() { inner_->close(); }

MessageEnvelope BackendTunnelAwareHttpClient::toEnvelope(const HttpRequest& request) const {
  Json data = Json::object();
  const QByteArray body = request.body.value_or(QByteArray());
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError())
    throw HttpClientError(QStringLiteral("zelt tunnel: request body is not valid UTF-8"),
                          request.url);
  // An empty body, and valid JSON that is no object such as [1,2], leave the data as {}.
  if (!text.isEmpty()) {
    try {
      const QByteArray utf8 = text.toUtf8();
      Json parsed = Json::parse(utf8.constBegin(), utf8.constEnd());
      if (parsed.is_object()) data = std::move(parsed);
    } catch (const Json::exception& e) {
      throw HttpClientError(QStringLiteral("zelt tunnel: request body is not valid JSON (") +
                                QString::fromUtf8(e.what()) + QLatin1Char(')'),
                            request.url);
    }
  }
  MessageEnvelope envelope;
  // The domain comes from the baseUrl function, or is empty when none is set; the session itself
  // connects to the host of the request's URL.
  envelope.domain = baseUrl ? baseUrl() : QString();
  envelope.path = pathAndQuery(request.url);
  envelope.method = QString::fromLatin1(request.method);
  Json headers = Json::object();
  // The name is the key, so a header that occurs twice keeps its last value.
  for (const auto& [name, value] : request.headers)
    headers[name.toStdString()] = value.toStdString();
  envelope.headers = std::move(headers);
  envelope.data = std::move(data);
  return envelope;
}

// The checks run from the outside in: a failed exchange first, then a refusal by the hub ("ok"
// being "fail" or false), then the answer's parts. An answer without "ok" counts as accepted, and
// a reply without data gives status 200 with an empty body.
HttpResponse BackendTunnelAwareHttpClient::toHttpResponse(const MessageReply& reply,
                                                          const HttpRequest& request) const {
  if (reply.error) {
    const Json& error = *reply.error;
    const QString message = error.contains("message") && !error["message"].is_null()
                                ? toQString(error["message"])
                                : QStringLiteral("zelt tunnel error");
    throw HttpClientError(message, request.url);
  }
  const Json answer = reply.data ? *reply.data : Json::object();
  if (answer.is_object() && answer.contains("ok") &&
      (answer["ok"] == "fail" || answer["ok"] == false)) {
    const QString reason = answer.contains("reason") && !answer["reason"].is_null()
                               ? toQString(answer["reason"])
                               : QStringLiteral("request failed");
    throw HttpClientError(QStringLiteral("zelt hub: ") + reason, request.url);
  }
  HttpResponse response;
  response.statusCode = 200;
  if (answer.is_object() && answer.contains("status") && !answer["status"].is_null()) {
    if (!answer["status"].is_number()) throw AppError("the hub answer's status is not a number");
    // A fraction is cut off: 404.9 becomes 404.
    response.statusCode = static_cast<int>(std::trunc(answer["status"].get<double>()));
  }
  // The body is the JSON text of "data", so a string keeps its quotes: "hi" becomes four bytes.
  if (answer.is_object() && answer.contains("data"))
    response.body = QByteArray::fromStdString(answer["data"].dump());
  if (answer.is_object() && answer.contains("headers") && answer["headers"].is_object()) {
    for (auto it = answer["headers"].begin(); it != answer["headers"].end(); ++it) {
      const QByteArray name = QByteArray::fromStdString(it.key()).toLower();
      // These describe the body as the hub received it, whereas the body here is newly serialised;
      // the length is added again below from its real size.
      if (name == "content-length" || name == "content-encoding" || name == "transfer-encoding")
        continue;
      QByteArray value;
      // Several values of one header become one line: ["a","b"] gives "a, b".
      if (it->is_array()) {
        QStringList parts;
        for (const Json& v : *it) parts << toQString(v);
        value = parts.join(QStringLiteral(", ")).toUtf8();
      } else {
        value = toQString(*it).toUtf8();
      }
      response.headers.append({name, value});
    }
  }
  response.headers.append(
      {QByteArrayLiteral("content-length"), QByteArray::number(response.body.size())});
  return response;
}

QCoro::Task<HttpResponse> BackendTunnelAwareHttpClient::sendInTunnel(HttpRequest request) {
  if (request.multipart)
    throw HttpClientError(QStringLiteral("zelt tunnel: attachments are not supported"),
                          request.url);
  // Built before the session exists, so a body that cannot be carried throws without opening a
  // connection.
  const MessageEnvelope envelope = toEnvelope(request);
  auto session = std::make_unique<SocketMessageSession>(
      request.url.host(), static_cast<quint16>(effectivePort(request.url)), timeout);
  // The order is fixed: write needs the open connection, and result waits for the reply to what
  // was written. When connecting fails, result gives that failure. The unique_ptr destroys the
  // session if a step throws.
  co_await session->connect();
  session->write(envelope);
  const MessageReply reply = co_await session->result();
  session->close();
  co_return toHttpResponse(reply, request);
}

// The locator knows the client by its base type; the cast gives access to send and the envelope
// methods, and fails loudly when another implementation is registered.
std::shared_ptr<BackendTunnelAwareHttpClient> tunnelAwareHttpClient() {
  auto client = std::dynamic_pointer_cast<BackendTunnelAwareHttpClient>(
      ServiceLocator::instance().get<TunnelAwareHttpClient>());
  if (!client) throw std::logic_error("the registered TunnelAwareHttpClient is not the backend's");
  return client;
}

}  // namespace app

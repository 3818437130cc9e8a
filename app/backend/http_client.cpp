/*
 * Performs HTTP exchanges with Qt's network access manager and turns the signals of a reply into
 * the result of a coroutine. send checks the URL, starts the request and connects handlers that
 * share a body buffer and a few verdict flags in its frame; after the wait, those flags, the
 * status and the network error decide between a response and an exception. sendWithinLimit puts a
 * retry loop for status 503 and one overall time limit around it. A closed client stays closed, so
 * the retries of a call share one client, and a timed-out call ends it. decodeBodyText is a
 * separate later step on the finished response.
 */
#include "http_client.h"

#include "backend_settings.h"

#include "api_errors.h"

#include "app/core/async.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringDecoder>

#include <cmath>

namespace app {

QString localProxyAddress() { return read(settings::kLocalProxy); }

HttpClient::HttpClient(CertificateCheck certificateCheck, bool viaLocalProxy)
    : nam_(new QNetworkAccessManager), certificateCheck_(std::move(certificateCheck)) {
  if (viaLocalProxy) {
    // The split is at the last colon, so "localhost:8080" gives the host "localhost" and the port
    // 8080.
    const QString address = localProxyAddress();
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    nam_->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, address.left(colon),
                                 static_cast<quint16>(address.mid(colon + 1).toUInt())));
  } else {
    // Set explicitly, because a manager left at its default would take up a proxy set for the
    // whole application.
    nam_->setProxy(QNetworkProxy::NoProxy);
  }
}

HttpClient::~HttpClient() {
  close();
  // The manager is the parent of its replies, so its deletion waits for the event loop: close has
  // just made running replies finish, and their exchanges may still read them.
  nam_->deleteLater();
}

void HttpClient::close() {
  if (closed_) return;
  // Set before the aborts, so a send started in reaction to an aborted reply already fails.
  closed_ = true;
  // Replies in flight finish (as cancelled) so that their exchanges end.
  for (QNetworkReply* reply : nam_->findChildren<QNetworkReply*>())
    if (reply->isRunning()) reply->abort();
}

namespace {

// A quoted form-data parameter: quotes and backslashes escaped, line breaks dropped.
QByteArray quotedParameter(const QByteArray& value) {
  QByteArray out = "\"";
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    // The value a"b comes out as "a\"b", outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The form with each file part reading from its file as the upload proceeds. A file that
// cannot be opened fails the send before anything goes out.
QHttpMultiPart* buildMultipart(const MultipartForm& form, const QUrl& url) {
  // Held by a unique_ptr until the form is complete: when a later file cannot be opened, the throw
  // frees the form together with the files already attached to it.
  auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
  for (const auto& field : form.fields) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArray("form-data; name=") + quotedParameter(field.name));
    part.setBody(field.value);
    multipart->append(part);
  }
  for (const auto& file : form.files) {
    auto device = std::make_unique<QFile>(file.path);
    if (!device->open(QIODevice::ReadOnly))
      throw HttpClientError(QStringLiteral("Cannot read the file ") + file.fileName, url);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArray("form-data; name=") + quotedParameter(file.name) +
                       "; filename=" + quotedParameter(file.fileName.toUtf8()));
    part.setHeader(QNetworkRequest::ContentTypeHeader, file.contentType);
    part.setHeader(QNetworkRequest::ContentLengthHeader, device->size());
    part.setBodyDevice(device.get());
    // setBodyDevice takes no ownership. With the form as parent, the file stays open for as long
    // as the form can be read and is closed with it.
    device.release()->setParent(multipart.get());
    multipart->append(part);
  }
  return multipart.release();
}

}  // namespace

// The request is taken by value because the coroutine frame must keep it across the wait. After
// the wait nothing here touches the client's own members.
QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  if (closed_) throw HttpClientError(QStringLiteral("Client is already closed"), request.url);
  if (!request.url.isValid() || request.url.host().isEmpty() ||
      (request.url.scheme() != QLatin1String("http") &&
       request.url.scheme() != QLatin1String("https")))
    throw HttpClientError(QStringLiteral("Unsupported URL"), request.url);

  QNetworkRequest r(request.url);
  // With this attribute off Qt does not negotiate HTTP/2, and the exchange runs over HTTP/1.1.
  r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Each redirect is decided here: one to another host or scheme is an error, never followed.
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                 QNetworkRequest::UserVerifiedRedirectPolicy);
  r.setSslConfiguration(QSslConfiguration::defaultConfiguration());
  for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);

  QNetworkReply* reply = nullptr;
  if (request.multipart) {
    QHttpMultiPart* form = buildMultipart(*request.multipart, request.url);
    reply = nam_->sendCustomRequest(r, request.method, form);
    // The upload reads from the form while it proceeds, so the form must live as long as the reply
    // and is freed with it.
    form->setParent(reply);
  } else if (request.method == "GET" && !request.body) {
    // A GET that carries a body, even an empty one, does not come here but goes out as a custom
    // request with that body.
    reply = nam_->get(r);
  } else if (request.body) {
    reply = nam_->sendCustomRequest(r, request.method, *request.body);
  } else {
    reply = nam_->sendCustomRequest(r, request.method);
  }

  // Besides being waited for, this event is the context object of the handlers below. They refer
  // to locals of this frame, and the event's destruction disconnects them, while the reply itself
  // lives on until its deferred deletion.
  auto finished = std::make_unique<AsyncEvent>();
  if (request.abort) {
    if (request.abort->isSet()) reply->abort();
    QObject::connect(request.abort.get(), &AsyncEvent::fired, reply, &QNetworkReply::abort);
  }
  bool certificateRejected = false;
  bool redirectRefused = false;
  bool tooLarge = false;
  // The request's own limit wins over the setting.
  const qint64 limit = request.answerLimit.value_or(read(settings::kHttpAnswerLimit));
  QByteArray body;
  QObject::connect(reply, &QNetworkReply::finished, finished.get(),
                   [e = finished.get()] { e->set(); });
  QObject::connect(reply, &QNetworkReply::redirected, finished.get(),
                   [reply, from = request.url, &redirectRefused](const QUrl& to) {
                     // The comparison is with the URL first asked for, also at a later step of a
                     // redirect chain. A move from https to http on the same host is refused
                     // because the scheme differs.
                     const QUrl target = from.resolved(to);
                     if (target.scheme() == from.scheme() && target.host() == from.host() &&
                         target.port() == from.port()) {
                       // Under the user-verified policy Qt holds the redirect until this signal is
                       // emitted.
                       Q_EMIT reply->redirectAllowed();
                       return;
                     }
                     // The flag is set before the abort, so that the code after the wait reports
                     // the refusal and not a cancelled request.
                     redirectRefused = true;
                     reply->abort();
                   });
  // The answer is read as it comes, and at most `limit` bytes of it are held.
  const auto take = [reply, &body, &tooLarge, limit] {
    if (!reply->isOpen()) return;  // aborted: a refused redirect or the caller's abort
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // An announced length above the limit ends the exchange before the body is taken. A body of
    // exactly `limit` bytes passes both tests.
    if (announced.isValid() && announced.toLongLong() > limit) tooLarge = true;
    body += reply->readAll();
    if (body.size() > limit) tooLarge = true;
    if (tooLarge) {
      body.clear();
      reply->abort();
    }
  };
  // Connected to the headers as well as to the data, so that the announced length is tested as
  // soon as it is known.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, finished.get(), take);
  QObject::connect(reply, &QNetworkReply::readyRead, finished.get(), take);
  // Qt fails the connection unless the errors are ignored during this signal, so the check has to
  // answer synchronously. It is copied into the handler, and without a check the certificate is
  // rejected.
  QObject::connect(
      reply, &QNetworkReply::sslErrors, finished.get(),
      [reply, check = certificateCheck_, &certificateRejected](const QList<QSslError>& errors) {
        const QUrl url = reply->url();
        const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
        if (check && check(peer, url.host(), url.port(443))) {
          reply->ignoreSslErrors(errors);
          return;
        }
        // Handed to failureForNetworkError below, together with Qt's error code.
        certificateRejected = true;
      });
  co_await finished->wait();

  // Collects bytes that no earlier call has taken, under the same limit. After an oversize verdict
  // there is nothing to collect: the body was cleared and the reply aborted.
  if (!tooLarge) take();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorString = reply->errorString();
  // Both verdicts throw before the general release further down, so the reply is released here.
  if (redirectRefused || tooLarge) reply->deleteLater();
  if (redirectRefused)
    throw HttpClientError(QStringLiteral("Redirect to another host or scheme refused"),
                          request.url);
  if (tooLarge)
    throw HttpClientError(QStringLiteral("The answer is larger than %1 bytes").arg(limit),
                          request.url);
  HttpResponse response;
  // Qt also reports a network error for statuses such as 404, but a status means that the server
  // answered: the caller gets a response. The failure path is for exchanges without a status.
  if (status.isValid()) {
    response.statusCode = status.toInt();
    response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(body);
  }
  reply->deleteLater();
  if (!status.isValid())
    std::rethrow_exception(
        failureForNetworkError(error, errorString, request.url, certificateRejected));
  co_return response;
}

std::shared_ptr<HttpClient> createHttpClient(CertificateCheck certificateCheck,
                                             bool viaLocalProxy) {
  return std::make_shared<HttpClient>(std::move(certificateCheck), viaLocalProxy);
}

Milliseconds retryPause(int retry) {
  // Retry 0 waits 500 ms, retry 1 750 ms, retry 2 1125 ms, and retry 3 1688 ms, rounded from
  // 1687.5.
  return Milliseconds(static_cast<qint64>(std::llround(500.0 * std::pow(1.5, retry))));
}

namespace {

QCoro::Task<HttpResponse> sendRetrying(std::shared_ptr<HttpClient> client, HttpRequest request,
                                       int retries) {
  // With retries = 2 at most three sends go out, with pauses of 500 and 750 ms between them; a
  // third 503 is returned as the response. An exception from send ends the loop without a retry.
  for (int attempt = 0;; ++attempt) {
    HttpResponse response = co_await client->send(request);
    if (response.statusCode != 503 || attempt >= retries) co_return response;
    co_await sleepFor(retryPause(attempt));
  }
}

}  // namespace

QCoro::Task<HttpResponse> sendWithinLimit(std::shared_ptr<HttpClient> client, HttpRequest request,
                                          int retries, Milliseconds timeout) {
  // The limit spans the attempts and the pauses between them together, not each attempt by itself.
  std::optional<HttpResponse> response =
      co_await awaitWithin(sendRetrying(client, std::move(request), retries), timeout);
  if (!response) {
    // Closing aborts a reply still in flight and makes a send that a pending retry might start
    // fail.
    client->close();
    throw RequestTimeout(timeout.count());
  }
  co_return std::move(*response);
}

QString decodeBodyText(const HttpResponse& response) {
  const QByteArray contentType = response.header("Content-Type");
  QByteArray charset;
  for (QByteArray part : contentType.split(';')) {
    part = part.trimmed();
    // The parameter name is compared without regard to case, and 8 is the length of "charset=".
    // From text/html; Charset="utf-8" this takes the quoted name, which loses its quotes below. Of
    // several charset parameters the last one counts.
    if (part.toLower().startsWith("charset=")) charset = part.mid(8).trimmed();
  }
  if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
    charset = charset.mid(1, charset.size() - 2);
  std::optional<QStringConverter::Encoding> encoding =
      charset.isEmpty() ? std::nullopt : QStringConverter::encodingForName(charset.constData());
  // Latin-1 gives each byte a character, so this way out cannot fail on the bytes.
  if (!encoding || *encoding == QStringConverter::Latin1) return QString::fromLatin1(response.body);
  QStringDecoder decoder(*encoding, QStringConverter::Flag::Stateless);
  // The decoder runs when its result is converted to the QString, so hasError has a meaning only
  // after this line.
  QString text = decoder.decode(response.body);
  if (decoder.hasError())
    throw FormatError(QStringLiteral("the body is not valid ") + QString::fromLatin1(charset));
  return text;
}

}  // namespace app

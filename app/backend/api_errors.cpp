/*
 * Turns failures of backend calls into exceptions with a fixed text form, and those into error
 * results. failureForNetworkError makes the exception for a Qt error; apiErrorCode,
 * failureTypeName and isConnectionError then sort failures by type. mapApiError joins these steps:
 * it picks a code, reports an analytics event when that service exists, and returns a translated
 * message with the original exception attached. The constructors write texts as a type name, a
 * colon and a detail, and mapApiError splits them at that colon, so both sides must change
 * together. A call time-out also changes the shared HostState.
 */
#include "api_errors.h"

#include "host_state.h"
#include "socket_message.h"

#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QUrlQuery>

namespace app {

namespace {

QString uriText(const QUrl& url) { return url.toString(QUrl::FullyEncoded); }
// Query, fragment and user info are left out because this form goes into exception texts, which
// mapApiError copies into the result. cleanedReason searches for exactly this form.
QString uriWithoutQuery(const QUrl& url) {
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString(QUrl::FullyEncoded);
}

QString clientText(const QString& message, const QUrl& uri) {
  QString text = QStringLiteral("ClientException: ") + message;
  if (!uri.isEmpty()) text += QStringLiteral(", uri=") + uriWithoutQuery(uri);
  return text;
}

// There is no default label, so the compiler can warn about a new kind; the plain kind and unknown
// values share the return at the end.
QString tlsTypeName(TlsError::Kind kind) {
  switch (kind) {
    case TlsError::Kind::Handshake:
      return QStringLiteral("HandshakeException");
    case TlsError::Kind::Certificate:
      return QStringLiteral("CertificateException");
    case TlsError::Kind::Tls:
      break;
  }
  return QStringLiteral("TlsException");
}

QString translated(const QString& key, const Placeholders& params = {}) {
  TranslationLookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

QString apiExceptionText(const std::optional<QString>& reason, const QString& message) {
  QString text = QStringLiteral("ApiException: ");
  // With the reason "quota" and the message "Try later" the text is "ApiException: quota -> Try
  // later"; without a reason the arrow is missing too.
  if (reason) text += *reason + QStringLiteral(" -> ");
  return text + message;
}

std::optional<QString> jsonText(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  // A null value counts as missing, so callers fall back to their default in both cases.
  if (it == map.end() || it->is_null()) return std::nullopt;
  return toQString(*it);
}

bool isProgrammingError(const std::exception_ptr& failure) {
  // mapApiError keeps the text of these failures whole, since a colon in it need not follow a type
  // name.
  return failureIs<std::logic_error>(failure) || failureIs<std::bad_alloc>(failure);
}

}  // namespace

// The base class gets the full text with prefix and address, while message_ keeps the bare
// message.
HttpClientError::HttpClientError(const QString& message, const QUrl& uri)
    : NetworkError(clientText(message, uri)), message_(message), uri_(uri) {}

RequestTimeout::RequestTimeout(qint64 limitMs)
    : NetworkError(
          QStringLiteral("TimeoutException after %1 ms: Future not completed").arg(limitMs)) {}

TlsError::TlsError(Kind kind, const QString& detail)
    : NetworkError(tlsTypeName(kind) + QStringLiteral(": ") + detail), kind_(kind) {}

QString TlsError::typeName() const { return tlsTypeName(kind_); }

FormatError::FormatError(const QString& detail)
    : AppError(QStringLiteral("FormatException: ") + detail) {}

// The base text is built from message before message is moved into its member: bases are
// initialised first, whatever order the list shows.
ZELTException::ZELTException(Json data, std::optional<QString> code, std::optional<QString> type,
                             QString message)
    : NetworkError(QStringLiteral("ZELTException: ") + message),
      data_(std::move(data)),
      code_(std::move(code)),
      type_(std::move(type)),
      message_(std::move(message)) {}

ZELTException ZELTException::fromErrorMap(const std::optional<Json>& map) {
  const Json data = map.value_or(Json());
  const std::optional<QString> code = jsonText(data, "code");
  const std::optional<QString> type = jsonText(data, "type");
  std::optional<QString> message = jsonText(data, "message");
  // Without a message the translation is given the code, or "N/A" when that is missing as well, so
  // message is set in either case.
  if (!message)
    message = translated(QStringLiteral("error_503_with_code"),
                         {{QStringLiteral("code"), code.value_or(QStringLiteral("N/A"))}});
  return ZELTException(data, code, type, *message);
}

bool ZELTException::isConnectFailure() const {
  // An exception without a code compares unequal to all three and is no connect failure.
  return code_ == QLatin1String("6001") || code_ == QLatin1String("6002") ||
         code_ == QLatin1String("6003");
}

ApiException::ApiException(std::optional<ErrorMap> errorMap, QString message,
                           std::optional<QString> reason)
    : AppError(apiExceptionText(reason, message)),
      errorMap_(std::move(errorMap)),
      message_(std::move(message)),
      reason_(std::move(reason)) {}

ApiException ApiException::fromErrorMap(const std::optional<ErrorMap>& map) {
  std::optional<QString> message = map ? map->text("message") : std::nullopt;
  if (!message) message = translated(QStringLiteral("error_503"));
  std::optional<QString> reason;
  // A reason that is present but null becomes an empty text, not an absent one, so the arrow still
  // appears in the exception text.
  if (map && map->has("reason")) reason = map->text("reason").value_or(QString());
  return ApiException(map, *message, reason);
}

QString failureTypeName(const std::exception_ptr& failure) {
  if (!failure) return {};
  // Handlers are tried from top to bottom, so the specific types must stand before std::exception,
  // which would otherwise catch those derived from it.
  try {
    std::rethrow_exception(failure);
  } catch (const ZELTException&) {
    return QStringLiteral("ZELTException");
  } catch (const ApiException&) {
    return QStringLiteral("ApiException");
  } catch (const HttpClientError&) {
    return QStringLiteral("ClientException");
  } catch (const RequestTimeout&) {
    return QStringLiteral("TimeoutException");
  } catch (const GateTimeout&) {
    return QStringLiteral("TimeoutException");
  } catch (const TlsError& e) {
    return e.typeName();
  } catch (const FormatError&) {
    return QStringLiteral("FormatException");
  } catch (const std::logic_error&) {
    return QStringLiteral("Error");
  } catch (const std::exception&) {
    return QStringLiteral("Exception");
  } catch (...) {
  }
  return QStringLiteral("Object");
}

// Qt's network errors, as the failures of the HTTP client. A status answer (4xx, 5xx) is no
// failure: the caller reads its status. Messages are fixed texts: Qt's own error strings can
// hold the whole request URL.
std::exception_ptr failureForNetworkError(QNetworkReply::NetworkError error,
                                          const QString& errorString, const QUrl& url,
                                          bool certificateRejected) {
  using E = QNetworkReply::NetworkError;
  auto client = [&url](const char* message) {
    return std::make_exception_ptr(HttpClientError(QString::fromLatin1(message), url));
  };
  switch (error) {
    // This is the only case that can pass on Qt's errorString, and only for a handshake that
    // failed without a rejected certificate.
    case E::SslHandshakeFailedError:
      return std::make_exception_ptr(
          TlsError(certificateRejected ? TlsError::Kind::Certificate : TlsError::Kind::Handshake,
                   certificateRejected ? QStringLiteral("the server's certificate is not trusted")
                                       : errorString));
    case E::ConnectionRefusedError:
      return client("Connection refused");
    case E::RemoteHostClosedError:
      return client("Connection closed before full header was received");
    case E::HostNotFoundError:
      return client("Failed host lookup");
    // apiErrorCode looks for the words "timed out" in this message and in the proxy one below.
    // Rewording either would change its code from 7408 to 7400.
    case E::TimeoutError:
      return client("Connection timed out");
    case E::OperationCanceledError:
      return client("Connection closed while receiving data");
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
      return client("Network is unreachable");
    case E::TooManyRedirectsError:
      return client("Redirect limit exceeded");
    case E::InsecureRedirectError:
      return client("Redirect to an insecure location");
    case E::ProxyConnectionRefusedError:
      return client("Proxy connection refused");
    case E::ProxyConnectionClosedError:
      return client("Proxy connection closed");
    case E::ProxyNotFoundError:
      return client("Proxy host lookup failed");
    case E::ProxyTimeoutError:
      return client("Proxy connection timed out");
    case E::ProxyAuthenticationRequiredError:
      return client("Proxy authentication required");
    case E::UnknownProxyError:
      return client("Proxy error");
    case E::ProtocolUnknownError:
      return client("Unsupported URL scheme");
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure:
      return client("Invalid HTTP response");
    case E::UnknownNetworkError:
      return client("Network error");
    // Values without a case of their own, NoError included, also yield a failure, so call this
    // only once an error is established.
    default:
      return client("HTTP error");
  }
}

QString apiErrorCode(const std::exception_ptr& failure) {
  // The failure must not be null, because rethrow_exception requires a real exception; this also
  // holds for mapApiError, which calls this first.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpClientError& e) {
    return QString::fromUtf8(e.what()).toLower().contains(QLatin1String("timed out"))
               ? QStringLiteral("7408")
               : QStringLiteral("7400");
  } catch (const RequestTimeout&) {
    return QStringLiteral("9408");
  } catch (const TlsError&) {
    return QStringLiteral("9502");
  } catch (const ZELTException& e) {
    // A socket failure keeps the code it came with, and 6000 stands in when it has none.
    return e.code().value_or(QStringLiteral("6000"));
  } catch (...) {
  }
  return QStringLiteral("9500");
}

namespace {

// The first call time-out of the process: socket hosts are preferred from now on, and the
// fastest one that answered becomes the chosen host.
void preferSocketHostsAfterTimeout() {
  auto& hosts = service<HostState>();
  if (hosts.preferSocketHosts) return;
  // The flag is set before a host is looked up, so the switch is tried once even if no fastest
  // host is known; later time-outs return at the check above while it stays set.
  hosts.preferSocketHosts = true;
  const std::optional<QString> fastest = fastestZeltDomain();
  if (fastest && !fastest->isEmpty()) chooseDomain(*fastest);
}

// The failure's text for reporting: the URL as "[URL]" (with and without its query), no
// ", uri=[URL]", the host as "HOST".
QString cleanedReason(const QString& text, const QUrl& url) {
  // The order matters. The full address goes first, since replacing the bare one would leave the
  // query behind. The ", uri=" part can be removed only after that, and the host comes last
  // because both addresses contain it.
  QString reason = text;
  const QString full = uriText(url);
  const QString bare = uriWithoutQuery(url);
  // The emptiness checks are needed: QString::replace with an empty search text would insert the
  // marker between all characters.
  if (!full.isEmpty()) reason.replace(full, QStringLiteral("[URL]"));
  if (!bare.isEmpty()) reason.replace(bare, QStringLiteral("[URL]"));
  reason.remove(QStringLiteral(", uri=[URL]"));
  if (!url.host().isEmpty()) reason.replace(url.host(), QStringLiteral("HOST"));
  return reason;
}

}  // namespace

ApiResult mapApiError(const std::exception_ptr& failure, const QUrl& url) {
  // These values hold if a step below throws. The code is determined first, so a failure during
  // reporting does not lose it.
  QString code = QStringLiteral("9500");
  QString text;
  try {
    code = apiErrorCode(failure);
    // Only the time limit of the whole call triggers the switch; a connection that timed out is an
    // HttpClientError and does not.
    if (failureIs<RequestTimeout>(failure)) preferSocketHostsAfterTimeout();
    text = failureText(failure);

    const QString hostText = url.scheme() + QStringLiteral("://") + url.host() + portSuffix(url);
    QString reason = cleanedReason(text, url);
    const QString typeName = failureTypeName(failure);
    QString typeText = typeName;
    // For "ClientException: Connection refused" the colon is at 15, so cut is "ClientException"
    // and the reason "Connection refused". For a call time-out, cut is "TimeoutException after
    // 30000 ms" and the reason "Future not completed".
    const qsizetype colon = reason.indexOf(QLatin1String(": "), 1);
    if (!isProgrammingError(failure) && colon > 0) {
      const QString cut = reason.left(colon);
      reason = reason.mid(colon + 2);
      QString lowered = cut.toLower();
      // One "exception", nine letters long, is taken out of the cut part. Only if another remains
      // does the part name a further exception and get added to the type.
      const qsizetype first = lowered.indexOf(QLatin1String("exception"));
      if (first >= 0) lowered.remove(first, 9);
      if (lowered.contains(QLatin1String("exception")))
        typeText = typeName + QStringLiteral(": ") + cut;
    }

    if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
      const std::string codeText = ("error_" + code).toStdString();
      // This is the path ping uses for hosts in mode "1", so a failure there is reported as a
      // fault of the host and without a path.
      if (url.path() == QLatin1String("/light/link")) {
        analytics->logEvent(QStringLiteral("invalid_domain"), Json{{"host", toStd(hostText)},
                                                                   {"reason", toStd(reason)},
                                                                   {"type", toStd(typeText)},
                                                                   {"code", codeText}});
      } else {
        QString path = url.path();
        const QUrlQuery query(url);
        // Of the query only "cmd" is added to the reported path; the other parameters stay out of
        // the event.
        if (query.hasQueryItem(QStringLiteral("cmd")))
          path += QStringLiteral("?cmd=") +
                  query.queryItemValue(QStringLiteral("cmd"), QUrl::FullyDecoded);
        analytics->logEvent(QStringLiteral("error_app_api"), Json{{"url", toStd(path)},
                                                                  {"host", toStd(hostText)},
                                                                  {"reason", toStd(reason)},
                                                                  {"type", toStd(typeText)},
                                                                  {"code", codeText}});
      }
    }
  } catch (...) {
    // Reporting never fails the mapping.
  }

  ErrorMap error;
  error.raw = failure;
  QString message;
  try {
    TranslationLookup lookup;
    lookup.params = {{QStringLiteral("code"), code}, {QStringLiteral("phrase"), text}};
    // For a call time-out "error_9408" is tried first and the general key second. If the lookup
    // throws, the failure's own text becomes the message.
    message = service<LocaleModel>().translateFirst(
        {QStringLiteral("error_") + code, QStringLiteral("error_503_with_code")}, lookup);
  } catch (...) {
    message = text;
  }
  // The result carries the full text, not the shortened reason, which serves only the event.
  error.fields =
      Json{{"reason", toStd(text)}, {"message", toStd(message)}, {"error_code", toStd(code)}};
  return ApiResult::failure(std::move(error));
}

bool isConnectionError(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpClientError&) {
    // Each HttpClientError counts, including connection time-outs, whereas RequestTimeout and
    // TlsError fall through to false.
    return true;
  } catch (const ZELTException& e) {
    return e.isConnectFailure();
  } catch (...) {
  }
  return false;
}

QString portSuffix(const QUrl& url) {
  const int port = url.port();
  // QUrl gives -1 when no port is set. Ports 80 and 443 are left out under either scheme, while
  // 8443 gives ":8443".
  if (port < 0 || port == 443 || port == 80 || port == 0) return {};
  return QStringLiteral(":") + QString::number(port);
}

}  // namespace app

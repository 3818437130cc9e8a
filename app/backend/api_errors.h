#pragma once
// Failures of backend calls. A failed call reaches its caller as an error map with a short
// decimal code and a translated message (mapApiError); callers raise ApiException from it or
// test the failure with isConnectionError. The socket-message transport fails with
// ZELTException, whose codes pass through the same mapping.
//
// Codes: "7400" the HTTP client's own failure, "7408" the same when its text says "timed out",
// "9408" the call's own time-out, "9502" TLS, "9500" anything else (and the format failure
// before sending, whose code is "error_9500"), "6000" a socket failure without code, "6001" to
// "6008" the socket failures.

#include "api_result.h"

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

namespace app {

// The HTTP client's own failure: a socket or HTTP protocol error that the client reports.
// Its text is "ClientException: " and the message, then ", uri=" and the request URL without
// its query (a query can hold a token, and the text reaches the user).
class HttpClientError : public NetworkError {
 public:
  explicit HttpClientError(const QString& message, const QUrl& uri = {});
  const QString& message() const { return message_; }
  const QUrl& uri() const { return uri_; }

 private:
  QString message_;
  QUrl uri_;
};

// The time limit of a whole call passed.
class RequestTimeout : public NetworkError {
 public:
  explicit RequestTimeout(qint64 limitMs);
};

// A TLS failure: the handshake, the peer's certificate, or another TLS error.
class TlsError : public NetworkError {
 public:
  enum class Kind { Tls, Handshake, Certificate };
  TlsError(Kind kind, const QString& detail);
  Kind kind() const { return kind_; }
  QString typeName() const;

 private:
  Kind kind_;
};

// A text that is not of the expected form (an answer's charset, a URL, JSON).
class FormatError : public AppError {
 public:
  explicit FormatError(const QString& detail);
};

// A failure of the socket-message transport, with its code "6001" to "6008".
class ZELTException : public NetworkError {
 public:
  ZELTException(Json data, std::optional<QString> code, std::optional<QString> type,
                QString message);
  static ZELTException fromErrorMap(const std::optional<Json>& map);

  const Json& data() const { return data_; }
  const std::optional<QString>& code() const { return code_; }
  const std::optional<QString>& type() const { return type_; }
  const QString& message() const { return message_; }
  // "6001", "6002" or "6003": the connection could not be made or broke.
  bool isConnectFailure() const;

 private:
  Json data_;
  std::optional<QString> code_, type_;
  QString message_;
};

// What callers throw for a failed call: the error map, its message and reason.
// Text form: "ApiException: ", the reason and " -> " when there is one, then the message.
class ApiException : public AppError {
 public:
  ApiException(std::optional<ErrorMap> errorMap, QString message, std::optional<QString> reason);
  static ApiException fromErrorMap(const std::optional<ErrorMap>& map);

  const std::optional<ErrorMap>& errorMap() const { return errorMap_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& reason() const { return reason_; }

 private:
  std::optional<ErrorMap> errorMap_;
  QString message_;
  std::optional<QString> reason_;
};

// Whether a failure is of type E.
template <typename E>
bool failureIs(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The text of a failure as its type prints it; the name of its type.
inline QString failureText(const std::exception_ptr& failure) { return errorText(failure); }
QString failureTypeName(const std::exception_ptr& failure);

// The failure the HTTP client reports for one of Qt's network errors (the table of
// api_errors.cpp): a TLS failure, or the client's own failure with a message.
std::exception_ptr failureForNetworkError(QNetworkReply::NetworkError error,
                                          const QString& errorString, const QUrl& url,
                                          bool certificateRejected);

// The code a failure maps to ("7400", "9408", ...), without the side effects of mapApiError.
QString apiErrorCode(const std::exception_ptr& failure);
// The error map of a failed call, {"error": {"raw", "reason", "message", "error_code"}};
// also reports the failure to analytics. The first call time-out of the process makes socket
// hosts preferred and chooses the fastest one. Never throws.
ApiResult mapApiError(const std::exception_ptr& failure, const QUrl& url);

// True for the HTTP client's own failure and for a ZELTException that is a connect failure.
bool isConnectionError(const std::exception_ptr& failure);

// "" for the ports 443, 80 and 0 (and none), else ":" and the port.
QString portSuffix(const QUrl& url);

}  // namespace app

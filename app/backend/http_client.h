#pragma once
// The HTTP client of one backend call: Qt's network access manager with two optional
// settings (a certificate callback, a proxy rule through the local proxy), created per call
// and closed once the answer has been read or the exchange has failed. Every failure is one
// of the client's failure types (api_errors.h), so that the code table applies.

#include "api_result.h"

#include "app/core/clock.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace app {

class AsyncEvent;

// Asked about a certificate the system does not trust; true accepts it.
using CertificateCheck =
    std::function<bool(const QSslCertificate& certificate, const QString& host, int port)>;

// A multipart form (attachments): text fields, then file parts streamed from their files as
// the request goes out (never read into memory whole).
struct MultipartForm {
  struct Field {
    QByteArray name;
    QByteArray value;
  };
  struct File {
    QByteArray name;  // the form field
    QString path;
    QString fileName;
    QByteArray contentType = "application/octet-stream";
  };
  QList<Field> fields;
  QList<File> files;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<QByteArray> body;  // none: no body at all
  // Sent instead of the body; the client sets its content type with the boundary.
  std::optional<MultipartForm> multipart;
  // Once set, the exchange in flight is aborted (a caller's own time limit ran out).
  std::shared_ptr<AsyncEvent> abort;
  // The largest answer this exchange accepts, in bytes; none: `backend.http_answer_limit`.
  // For downloads whose own limit is known to be larger (a chat video).
  std::optional<qint64> answerLimit;
};

class HttpClient {
 public:
  HttpClient(CertificateCheck certificateCheck, bool viaLocalProxy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, no retries. Throws HttpClientError, TlsError or FormatError.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // Aborts what is in flight; later sends fail at once.
  void close();
  bool isClosed() const { return closed_; }

 private:
  QNetworkAccessManager* nam_;
  CertificateCheck certificateCheck_;
  bool closed_ = false;
};

// "host:port" of the local proxy (setting "backend.local_proxy").
QString localProxyAddress();

std::shared_ptr<HttpClient> createHttpClient(CertificateCheck certificateCheck = {},
                                             bool viaLocalProxy = false);

// The pause before retry number n (from 0): 500 ms × 1.5^n.
Milliseconds retryPause(int retry);

// Sends with the retry rule (an answer with status 503 is sent again, up to `retries` times,
// after retryPause) within `timeout` for the whole exchange; past it the client is closed and
// RequestTimeout is thrown.
QCoro::Task<HttpResponse> sendWithinLimit(std::shared_ptr<HttpClient> client, HttpRequest request,
                                          int retries, Milliseconds timeout);

// The text of a body by the charset its content type names (Latin-1 when it names none or
// one that is not known). Throws FormatError for bytes that are not of that charset.
QString decodeBodyText(const HttpResponse& response);

}  // namespace app

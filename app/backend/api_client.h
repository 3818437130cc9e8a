#pragma once
// The one client through which the application talks to the service backend. Every call
// goes through BackendApiClient::request with a path and parameters: the client chooses the
// transport from the API mode (socket message, GET, or POST with a JSON body), builds the URL
// on the chosen host, adds the common parameters, the launch extras and the signature, sends
// within a time limit, decodes the answer (large bodies on a worker) and hands back a result
// holding "data" or "error". A failed exchange never throws out of request().
//
// Beside the calls it keeps the freshness bookkeeping that caching services share (fetch
// time per language and key, in-flight marks, the server's "last_modified" stamps); an answer
// whose configuration stamp is newer than the configuration in hand starts its refresh.
// It writes no log lines: neither a request nor its answer is logged.

#include "api_result.h"
#include "http_client.h"

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/standin_services.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct RequestOptions {
  bool sign = true;                     // add "timestamp" and "sign"
  std::optional<QString> transport;     // overrides the API mode for this call ("post", ...)
  bool commonParams = true;             // add the six common parameters
  std::optional<Json> params;           // the request's parameters (an object)
  bool absolute = false;                // the path is a whole URL
  QString base;                         // an absolute base that replaces the chosen host
  std::optional<QString> language;      // sent as "lang"; none: the current language
  bool viaLocalProxy = false;           // HTTP through the local proxy
  std::optional<Milliseconds> timeout;  // the whole call; none: 30 seconds
};

struct GetOptions {
  QString base;
  int retries = 3;
  CertificateCheck certificateCheck;
  std::optional<QString> language;
  bool viaLocalProxy = false;
  std::optional<Milliseconds> timeout;
};

struct FreshnessOptions {
  std::optional<Milliseconds> maxAge;
  bool useServerStamp = true;
  bool freshWithoutStamp = true;
  std::optional<QString> language;
  QString keySuffix;
};

class BackendApiClient : public ApiClient {
 public:
  static constexpr Milliseconds kDefaultTimeout{30000};
  static constexpr qsizetype kInlineDecodeLimit = 65536;

  QCoro::Task<ApiResult> request(QString path, RequestOptions options = {});
  QCoro::Task<ApiResult> sendGet(QString url, bool commonParams, bool sign, bool absolute,
                                 GetOptions options = {});
  QCoro::Task<ApiResult> sendPost(QString path, RequestOptions options);
  QCoro::Task<ApiResult> sendMessage(QString path, RequestOptions options);

  // The heartbeat of one host: the answer's "data", or ApiException.
  QCoro::Task<Json> ping(std::optional<Milliseconds> timeout, QString host,
                         bool viaLocalProxy = false);

  // Freshness bookkeeping of cached content.
  bool needsRefresh(const QString& key, const FreshnessOptions& options = {}) const;
  void markFetched(const QString& key, std::optional<QString> language = std::nullopt,
                   bool allLanguages = false) override;
  void markFetched(const QString& key, std::optional<QString> language, bool allLanguages,
                   const QString& keySuffix);
  void setInFlight(const QString& cacheKey, bool inFlight);
  bool isInFlight(const QString& cacheKey) const { return this->inFlight.value(cacheKey, false); }
  // The fetch time of a cache key for a language (the current one by default).
  std::optional<QDateTime> fetchTime(const QString& cacheKey,
                                     std::optional<QString> language = std::nullopt) const;
  void storeServerStamps(const Json& value, bool clearFirst = false);
  void clearFetchMarks();

  // The body of an HTTP answer as a decoded value: none for an empty body, the object for a
  // JSON object, else {"data": body text}. Bodies longer than 65,536 characters that begin
  // with "{" are parsed on a worker. `parsedText`, when given, receives the UTF-8 text of a
  // body that was read as a JSON object.
  static QCoro::Task<std::optional<Json>> decodeBody(QString text,
                                                     QByteArray* parsedText = nullptr);
  // The post-processing of a decoded answer (host guard, server stamps, success or failure).
  ApiResult checkResponse(std::optional<Json> decoded, const QString& hostPart, bool absolute,
                          const std::optional<HttpResponse>& response);

 private:
  QCoro::Task<ApiResult> exchangeHttp(HttpRequest request, QString hostPart, bool absolute,
                                      int retries, CertificateCheck certificateCheck,
                                      bool viaLocalProxy, std::optional<Milliseconds> timeout);
};

// The client registered in the service locator (one is made and registered when none is).
std::shared_ptr<BackendApiClient> backendApi();

// The path of a call for the API mode (default: the current one): the legacy path in mode
// "1" (the current one when there is none), the current path otherwise (the legacy one when
// there is none).
QString pickApiPath(const std::optional<QString>& current, const std::optional<QString>& legacy,
                    const std::optional<QString>& mode = std::nullopt);

// A server date-time text (ISO 8601, a blank for the "T"; none without zone counts as UTC)
// as local time.
std::optional<QDateTime> parseServerTime(const std::optional<QString>& text);

// A text that begins with "{" parsed as a JSON object; anything else as it was.
Json decodeJsonText(const Json& value);

// The launch parameters that the remote key "req_append_clipboard_data" names ("|"-separated),
// in that order, each with its value; names that the request already has are never taken.
std::vector<std::pair<QString, QString>> launchExtras(const QStringList& taken = {});

// A path or URL encoded as a whole URI: what RFC 3986 allows stays, except "[", "]" and "%";
// everything else becomes the upper-case percent-escapes of its UTF-8 bytes.
QString encodeWholeUri(const QString& text);

// The common parameters in their order: app, version, lang, platform, device, channel.
std::vector<std::pair<QString, QString>> commonParameters(const std::optional<QString>& language);

}  // namespace app

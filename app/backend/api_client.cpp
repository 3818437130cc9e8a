/*
 * Carries calls to the service backend over three transports and keeps the freshness records of
 * cached content. request picks the transport and passes the call to sendGet, sendPost or
 * sendMessage; these build the URL with buildCallUrl, add parameters and signature, and run the
 * exchange. The two HTTP forms meet in exchangeHttp, and an answer on either HTTP or socket goes
 * through checkResponse, while a failed exchange goes to mapApiError. checkResponse also stores
 * the server's stamps, so an ordinary answer can change what needsRefresh says next. fetchTimes,
 * serverStamps and inFlight are the state that these methods share.
 */
#include "api_client.h"

#include "api_errors.h"
#include "host_state.h"
#include "remote_config.h"
#include "signing.h"
#include "socket_message.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"

#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

// These names must stay in step with the keys that commonParameters returns: launchExtras skips
// them even for a call that sends no common parameters.
const QStringList kCommonKeys = {QStringLiteral("app"),    QStringLiteral("version"),
                                 QStringLiteral("lang"),   QStringLiteral("platform"),
                                 QStringLiteral("device"), QStringLiteral("channel")};

// The answer of a host that is neither a known hub nor the stored host is never used.
class HostChanged : public AppError {
 public:
  // checkResponse throws this inside the try blocks of the transports, and apiErrorCode has no
  // branch for it, so the caller receives an ordinary failed result with code 9500.
  HostChanged() : AppError("Host changed") {}
};

// The language serves both as the default "lang" parameter and as the outer key of fetchTimes, so
// after a language change the same cache key reads as not fetched until it is loaded in the new
// language.
QString currentLanguage() { return service<RemoteConfig>().language; }

// The two parts stay apart because they have different readers: the query signature is computed
// from encodedPath alone, while checkResponse compares hostPart with the hosts it accepts.
struct BuiltUrl {
  QString hostPart;
  QString encodedPath;
  QString text() const { return hostPart + encodedPath; }
};

// URL building, the same for every transport. Throws FormatError.
BuiltUrl buildUrl(QString path, bool absolute, const QString& base) {
  // A relative path gets its leading slash before it is joined to the host: "api/x" becomes
  // "/api/x". An empty path stays empty.
  if (!absolute && !path.isEmpty() && !path.startsWith(QLatin1Char('/')))
    path.prepend(QLatin1Char('/'));
  BuiltUrl url;
  url.hostPart = absolute ? QString() : service<HostState>().chosenHost;
  // A path shorter than the base skips this block without an error and keeps the host part set
  // above. With a base "https" plus host, and that same text followed by "/api/x" as the path,
  // hostPart becomes the base and only "/api/x" is left to encode and sign.
  if (!base.isEmpty() && path.size() >= base.size()) {
    // The base replaces the front of the path only when the path really begins with it.
    if (!path.startsWith(base))
      throw FormatError(QStringLiteral("the path does not begin with its base"));
    path = path.mid(base.size());
    url.hostPart = base;
  }
  // The brackets of an IPv6 literal host are the URL's own syntax, not data: they stay.
  static const QRegularExpression ipv6Authority(
      QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://\\[[0-9A-Fa-f:.]+\\]"));
  const QRegularExpressionMatch literal =
      absolute ? ipv6Authority.match(path) : QRegularExpressionMatch();
  // Only the matched scheme and bracketed address are copied unencoded; encodeWholeUri would turn
  // the brackets into %5B and %5D and the URL would no longer parse.
  if (literal.hasMatch())
    url.encodedPath = literal.captured(0) + encodeWholeUri(path.mid(literal.capturedLength()));
  else
    url.encodedPath = encodeWholeUri(path);
  return url;
}

QUrl parseUrl(const QString& text) {
  // Strict mode refuses malformed text instead of repairing it, so the URL that is sent is the one
  // the signature was computed for. The scheme test also refuses a relative text, such as a path
  // joined to an empty chosen host.
  QUrl url = QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty())
    throw FormatError(QStringLiteral("invalid URL: ") + text);
  return url;
}

// Form 4: a format failure before anything was sent. Nothing is reported.
ApiResult formatFailure(const std::exception_ptr& failure) {
  // The original exception stays in raw, so a caller can still examine its type after the failure
  // has become a result.
  ErrorMap error;
  error.raw = failure;
  error.fields =
      Json{{"reason", toStd(failureText(failure))},
           {"message", toStd(service<LocaleModel>().translate(QStringLiteral("error_9500")))},
           {"error_code", "error_9500"}};
  return ApiResult::failure(std::move(error));
}

// Builds and parses the URL of a call (with the query signature when asked); a failure is
// handed back for buildFailureResult.
std::exception_ptr buildCallUrl(const QString& path, bool absolute, const QString& base,
                                bool signedQuery, BuiltUrl& built, QUrl& url) {
  try {
    built = buildUrl(path, absolute, base);
    // signQuery sees the finished, encoded path without the host, and its result is appended to
    // the full text. Parameters added after this point would not be covered by the signature.
    url = parseUrl(signedQuery ? built.text() + signQuery(built.encodedPath) : built.text());
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A format failure becomes form 4; any other failure while building passes on to the caller.
ApiResult buildFailureResult(const std::exception_ptr& failure) {
  if (failureIs<FormatError>(failure)) return formatFailure(failure);
  std::rethrow_exception(failure);
}

QString paramText(const Json& value) { return toQString(value); }

// Launch extras (clipboard values) travel only to the service's own hosts: a call on the
// chosen host, or an absolute address on the chosen host or a known hub; any other address
// gets none.
bool launchExtrasAllowed(bool absolute, const QString& url) {
  // A relative path is joined to the chosen host, so it needs no comparison. For an absolute one
  // only the lower-cased host names count; scheme, port and path play no part.
  if (!absolute) return true;
  const QString host = QUrl(url).host().toLower();
  // This test has to come before the comparisons: an address without a host would otherwise equal
  // a chosen host that is still empty.
  if (host.isEmpty()) return false;
  auto hostOf = [](const QString& u) { return QUrl(u).host().toLower(); };
  if (hostOf(service<HostState>().chosenHost) == host) return true;
  for (const QString& hub : service<AppConfigService>().knownHubHosts())
    if (hostOf(hub) == host) return true;
  return false;
}

// The JSON forms: the caller's parameters, then the common parameters (a caller's parameter
// of the same name keeps its place and takes the common value), the launch extras, the map
// signature ("timestamp" in place, "sign" last).
Json jsonParameters(const RequestOptions& options, bool* hasBody = nullptr,
                    bool withExtras = true) {
  // Parameters that are not an object are replaced by an empty object, yet they still count as
  // given, so hasBody becomes true and "{}" can be sent.
  Json body = options.params && options.params->is_object() ? *options.params : Json::object();
  QStringList taken;
  // The names are collected before the common parameters are merged in; launchExtras rules those
  // out by itself through kCommonKeys.
  for (auto it = body.begin(); it != body.end(); ++it) taken << QString::fromStdString(it.key());
  bool any = options.params.has_value();
  if (options.commonParams) {
    for (const auto& [key, value] : commonParameters(options.language))
      body[toStd(key)] = toStd(value);
    any = true;
  }
  const auto extras = withExtras ? launchExtras(taken) : std::vector<std::pair<QString, QString>>{};
  for (const auto& [key, value] : extras) body[toStd(key)] = toStd(value);
  if (!extras.empty()) any = true;
  if (options.sign) {
    // A "sign" from the caller is removed first. Otherwise it would be part of the signed content,
    // and the new value would take its old place instead of the last one.
    body.erase("sign");
    const QString sign = signRequest(body);
    body["sign"] = toStd(sign);
    any = true;
  }
  if (hasBody) *hasBody = any;
  return body;
}

// The names already in a query text.
QStringList queryNames(const QString& path) {
  QStringList names;
  // The query is still unencoded here, so names compare directly with launch parameter names.
  // "/a?uid=1&token" gives "uid" and "token": a piece without "=" counts as a name too.
  const qsizetype q = path.indexOf(QLatin1Char('?'));
  if (q < 0) return names;
  for (const QString& piece : path.mid(q + 1).split(QLatin1Char('&')))
    names << piece.section(QLatin1Char('='), 0, 0);
  return names;
}

}  // namespace

std::vector<std::pair<QString, QString>> commonParameters(const std::optional<QString>& language) {
  auto& config = service<AppConfigService>();
  auto& remote = service<RemoteConfig>();
  // The GET query and the JSON body are both filled by iterating over this list, so its order is
  // the order in which new keys appear in either form.
  return {{QStringLiteral("app"), config.brand()},
          {QStringLiteral("version"), remote.version()},
          {QStringLiteral("lang"), language.value_or(currentLanguage())},
          {QStringLiteral("platform"), QStringLiteral("macos")},
          {QStringLiteral("device"), config.deviceId},
          {QStringLiteral("channel"), config.channel()}};
}

std::vector<std::pair<QString, QString>> launchExtras(const QStringList& taken) {
  std::vector<std::pair<QString, QString>> extras;
  const std::optional<QString> names =
      service<RemoteConfig>().value(QStringLiteral("req_append_clipboard_data"));
  // Without the remote key nothing is appended, whatever the launch parameters hold.
  if (!names) return extras;
  const auto& launch = service<AppConfigService>().launchParameters;
  QSet<QString> used;
  for (const QString& name : names->split(QLatin1Char('|'))) {
    // Appended values never replace what the request already names: the caller's own
    // parameters ("token", "uid", ...), the common ones and the signature's.
    if (name.isEmpty() || taken.contains(name) || kCommonKeys.contains(name) ||
        name == QLatin1String("timestamp") || name == QLatin1String("sign") || used.contains(name))
      continue;
    // Names without a launch value, or with an empty one, are dropped. For "a|uid|a" with "uid"
    // already taken and a value for "a", the result holds "a" once.
    auto it = launch.constFind(name);
    if (it == launch.constEnd() || it->isEmpty()) continue;
    extras.emplace_back(name, *it);
    used.insert(name);
  }
  return extras;
}

QString encodeWholeUri(const QString& text) {
  static const QByteArray kept = QByteArrayLiteral(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#@!$&'()*+,;=");
  static const char hex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    // "%" is not among the kept characters, so text that is already escaped is escaped again:
    // "%20" becomes "%2520". Callers therefore pass unescaped text.
    if (kept.contains(c)) {
      out += c;
    } else {
      // The unsigned value is needed for the table index, since a plain char may be negative for
      // bytes above 127. The byte 0xC3 splits into 12 and 3 and is written as "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return QString::fromLatin1(out);
}

QString pickApiPath(const std::optional<QString>& current, const std::optional<QString>& legacy,
                    const std::optional<QString>& mode) {
  const QString m = mode.value_or(service<HostState>().apiMode());
  // A path that is present but empty counts as given and is returned; only an absent one falls
  // through to the other. With both absent the result is empty.
  if (m == QLatin1String("1")) return legacy ? *legacy : current.value_or(QString());
  return current ? *current : legacy.value_or(QString());
}

std::optional<QDateTime> parseServerTime(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString t = text->trimmed();
  const qsizetype blank = t.indexOf(QLatin1Char(' '));
  // A date written as yyyy-MM-dd takes ten characters, so only a blank at index 10 separates it
  // from the time. Blanks elsewhere are left, and such text is then judged by the parser.
  if (blank == 10) t[blank] = QLatin1Char('T');
  QDateTime parsed = QDateTime::fromString(t, Qt::ISODateWithMs);
  // Unreadable text gives no time at all, which storeServerStamps treats differently from an old
  // time.
  if (!parsed.isValid()) return std::nullopt;
  // A time without a zone is read as UTC.
  if (parsed.timeSpec() == Qt::LocalTime) parsed.setTimeSpec(Qt::UTC);
  // Relabelling the zone keeps the clock digits, and this conversion then shifts them: "2024-05-01
  // 08:00:00" becomes 10:00 on a machine at UTC+2. A text with its own offset skips the
  // relabelling and is only converted.
  return parsed.toLocalTime();
}

Json decodeJsonText(const Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  // Only the very first character is tested, so text with a leading blank comes back unparsed.
  if (text.empty() || text.front() != '{') return value;
  Json parsed = parseJson(text);
  return parsed.is_object() ? parsed : value;
}

std::shared_ptr<BackendApiClient> backendApi() {
  auto& locator = ServiceLocator::instance();
  if (auto existing = locator.find<ApiClient>()) {
    auto client = std::dynamic_pointer_cast<BackendApiClient>(existing);
    // Another kind of client under the same registration is an error instead of being replaced,
    // because other code may already hold it.
    if (!client) throw std::logic_error("the registered ApiClient is not the backend's");
    return client;
  }
  auto client = std::make_shared<BackendApiClient>();
  locator.registerSingleton<ApiClient>(client);
  return client;
}

// ---- calls ------------------------------------------------------------------------------

QCoro::Task<ApiResult> BackendApiClient::request(QString path, RequestOptions options) {
  auto& hosts = service<HostState>();
  std::optional<QString> transport = options.transport;
  // The transport is settled in order. Without an own base, API mode "zelt" wins even over an
  // explicit transport. With one, an explicit transport wins and the mode of that host comes next.
  // What is still open takes the current mode. So in mode "zelt" a relative call asking for "post"
  // still goes by socket, while an absolute call with a base and "post" is posted.
  const bool ownBase = options.absolute && !options.base.isEmpty();
  if (!ownBase && hosts.apiMode() == QLatin1String("zelt"))
    transport = QStringLiteral("zelt");
  else if (ownBase && !transport)
    transport = apiModeForHost(options.base);
  if (!transport) transport = hosts.apiMode();
  const QString word = transport->toLower();

  if (word == QLatin1String("zelt"))
    co_return co_await sendMessage(std::move(path), std::move(options));
  if (word == QLatin1String("get") || word == QLatin1String("1")) {
    // A GET sends no body here, so the parameters move into the query; querySeparator joins them
    // to whatever query the path already has. Encoding happens later, over the whole path.
    if (options.params && options.params->is_object() && !options.params->empty()) {
      QStringList pairs;
      for (auto it = options.params->begin(); it != options.params->end(); ++it)
        pairs << QString::fromStdString(it.key()) + QLatin1Char('=') + paramText(it.value());
      path += querySeparator(path) + pairs.join(QLatin1Char('&'));
    }
    GetOptions get;
    get.base = options.base;
    get.language = options.language;
    get.viaLocalProxy = options.viaLocalProxy;
    get.timeout = options.timeout;
    co_return co_await sendGet(std::move(path), options.commonParams, options.sign,
                               options.absolute, std::move(get));
  }
  // Each word that is not matched above, including an unknown one, ends up as a POST.
  co_return co_await sendPost(std::move(path), std::move(options));
}

QCoro::Task<ApiResult> BackendApiClient::sendGet(QString url, bool commonParams, bool sign,
                                                 bool absolute, GetOptions options) {
  // The order of the steps matters: common parameters, then launch extras, then the signature,
  // which must cover the finished query.
  QString path = url;
  if (!absolute && !path.isEmpty() && !path.startsWith(QLatin1Char('/')))
    path.prepend(QLatin1Char('/'));
  if (commonParams) {
    QStringList pairs;
    for (const auto& [key, value] : commonParameters(options.language))
      pairs << key + QLatin1Char('=') + value;
    path += querySeparator(path) + pairs.join(QLatin1Char('&'));
  }
  // The names are read from the path after the common parameters went in, so an extra is compared
  // with everything the query holds at this point.
  const auto extras = launchExtrasAllowed(absolute, path)
                          ? launchExtras(queryNames(path))
                          : std::vector<std::pair<QString, QString>>{};
  if (!extras.empty()) {
    QStringList pairs;
    for (const auto& [key, value] : extras) pairs << key + QLatin1Char('=') + value;
    path += querySeparator(path) + pairs.join(QLatin1Char('&'));
  }
  HttpRequest request;
  BuiltUrl built;
  // A build failure returns before exchangeHttp creates a client, so nothing has been sent and
  // mapApiError does not report it.
  if (auto failure = buildCallUrl(path, absolute, options.base, sign, built, request.url))
    co_return buildFailureResult(failure);
  request.method = "GET";
  co_return co_await exchangeHttp(std::move(request), built.hostPart, absolute, options.retries,
                                  options.certificateCheck, options.viaLocalProxy, options.timeout);
}

QCoro::Task<ApiResult> BackendApiClient::sendPost(QString path, RequestOptions options) {
  HttpRequest request;
  BuiltUrl built;
  // The query is not signed here, because the signature of a POST travels as "sign" inside the
  // JSON body.
  if (auto failure = buildCallUrl(path, options.absolute, options.base, false, built, request.url))
    co_return buildFailureResult(failure);
  bool hasBody = false;
  const Json body = jsonParameters(options, &hasBody, launchExtrasAllowed(options.absolute, path));
  request.method = "POST";
  // With no parameters, no common ones, no extras and no signature, the POST leaves without a body
  // and without a Content-Type header.
  if (hasBody) {
    request.body = QByteArray::fromStdString(body.dump());
    request.headers.append(
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=utf-8")});
  }
  const CertificateCheck certificateCheck{};
  co_return co_await exchangeHttp(std::move(request), built.hostPart, options.absolute, 3,
                                  certificateCheck, options.viaLocalProxy, options.timeout);
}

QCoro::Task<ApiResult> BackendApiClient::sendMessage(QString path, RequestOptions options) {
  BuiltUrl built;
  QUrl url;
  if (auto failure = buildCallUrl(path, options.absolute, options.base, false, built, url))
    co_return buildFailureResult(failure);
  Json data = jsonParameters(options);
  std::exception_ptr failure;
  try {
    Json decoded =
        co_await exchangeEnvelope(url, options.timeout.value_or(kDefaultTimeout), std::move(data));
    // A socket answer has no HTTP status, so none is passed; checkResponse then judges the answer
    // by its content alone.
    co_return checkResponse(std::move(decoded), built.hostPart, options.absolute, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return mapApiError(failure, url);
}

QCoro::Task<ApiResult> BackendApiClient::exchangeHttp(HttpRequest request, QString hostPart,
                                                      bool absolute, int retries,
                                                      CertificateCheck certificateCheck,
                                                      bool viaLocalProxy,
                                                      std::optional<Milliseconds> timeout) {
  auto client = createHttpClient(std::move(certificateCheck), viaLocalProxy);
  // The URL is copied before the request is moved into sendWithinLimit, because mapApiError needs
  // it after a failure.
  const QUrl url = request.url;
  std::exception_ptr failure;
  try {
    HttpResponse response = co_await sendWithinLimit(client, std::move(request), retries,
                                                     timeout.value_or(kDefaultTimeout));
    client->close();
    QString text = decodeBodyText(response);
    QByteArray parsedText;
    std::optional<Json> decoded = co_await decodeBody(std::move(text), &parsedText);
    // This must be read before decoded is moved into checkResponse. It records whether "data" came
    // from the answer itself; without that key the whole object is passed on as the data.
    const bool ownData = decoded && decoded->is_object() && decoded->contains("data");
    ApiResult result = checkResponse(std::move(decoded), hostPart, absolute, response);
    // parsedText is filled only when the body was read as a JSON object, so plain text answers and
    // failed ones carry no answerText.
    if (!result.isError() && !parsedText.isEmpty()) {
      result.answerText = std::move(parsedText);
      result.dataIsWholeAnswer = !ownData;
    }
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure while decoding or checking arrives here after the client was already closed above,
  // so close has to tolerate a second call.
  client->close();
  co_return mapApiError(failure, url);
}

QCoro::Task<std::optional<Json>> BackendApiClient::decodeBody(QString text,
                                                              QByteArray* parsedText) {
  // An empty body is kept apart from an empty object: checkResponse turns the missing value into
  // an error even when the status is 200.
  if (text.isEmpty()) co_return std::nullopt;
  Json value;
  if (text.startsWith(QLatin1Char('{'))) {
    QByteArray utf8 = text.toUtf8();
    // An answer nested deeper than any of the backend's is refused, not parsed.
    if (!platform::jsonNestsWithin(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
            kMaxJsonNesting))
      throw FormatError(QStringLiteral("the answer nests deeper than ") +
                        QString::number(kMaxJsonNesting) + QStringLiteral(" levels"));
    // The limit counts UTF-16 units of the text, not UTF-8 bytes: 65536 units are parsed in place,
    // 65537 go to the worker.
    if (text.size() > kInlineDecodeLimit) {
      // A large body is parsed on a worker, which shares the text (read only on both sides);
      // the value comes back through a pointer and is moved (a future hands out copies).
      QFuture<std::shared_ptr<Json>> parsed =
          QtConcurrent::run([utf8] { return std::make_shared<Json>(parseJson(utf8)); });
      std::shared_ptr<Json> result = co_await parsed;
      value = std::move(*result);
    } else {
      value = parseJson(utf8);
    }
    if (parsedText && value.is_object()) *parsedText = std::move(utf8);
  }
  if (value.is_object()) co_return value;
  // Text that does not begin with "{" is not parsed, even when it is valid JSON: "[1,2]" becomes
  // an object whose "data" is the string "[1,2]".
  co_return Json{{"data", toStd(text)}};
}

ApiResult BackendApiClient::checkResponse(std::optional<Json> decoded, const QString& hostPart,
                                          bool absolute,
                                          const std::optional<HttpResponse>& response) {
  // storedHost is asked now, after the exchange. If the stored host changed while the call was
  // under way, an answer from the old one is refused unless that host is a known hub. Absolute
  // calls skip the guard, and the texts must match exactly.
  if (!absolute && !hostPart.isEmpty() &&
      !service<AppConfigService>().knownHubHosts().contains(hostPart) && storedHost() != hostPart)
    throw HostChanged();

  try {
    if (decoded && decoded->is_object() && decoded->contains("last_modified")) {
      const Json& stamps = (*decoded)["last_modified"];
      if (stamps.is_object()) {
        // The stamps must be stored before needsRefresh is asked, since it compares the fetch time
        // with them.
        storeServerStamps(stamps);
        const QString language = currentLanguage();
        // This applies only once the configuration was fetched in the current language. With a
        // fetch at 10:00 and no load in flight, a stamp of 11:00 starts a refresh, and a stamp of
        // 09:00 marks the configuration as fetched now. Without a readable stamp the strict check
        // returns true, so neither happens.
        if (stamps.contains("config") && fetchTime(QStringLiteral("config"), language)) {
          if (needsRefresh(QStringLiteral("config"))) {
            RefreshOptions refresh;
            refresh.useServerStamp = true;
            BackendRemoteConfig::refresh(refresh);
          } else {
            FreshnessOptions strict;
            strict.freshWithoutStamp = false;
            if (!needsRefresh(QStringLiteral("config"), strict))
              markFetched(QStringLiteral("config"));
          }
        }
      }
    }
  } catch (...) {
    // The stamps never fail an answer.
  }

  const bool statusOk = !response || response->statusCode <= 399;
  // The mere presence of "error" makes the answer a failure, even if its value is null or the
  // status is 200.
  if (decoded && decoded->is_object() && !decoded->contains("error") && statusOk) {
    if (decoded->contains("data")) return ApiResult(std::move(*decoded));
    return ApiResult::success(std::move(*decoded));
  }

  ApiResult result;
  if (decoded && decoded->is_object() && decoded->contains("error")) {
    result = ApiResult(std::move(*decoded));
  } else {
    // Without an HTTP response, as on the socket, or without a usable object on it, the code is
    // 500 and the phrase counts as missing.
    const int code = response ? response->statusCode : 500;
    const QString phrase =
        response && !response->reasonPhrase.isEmpty() ? response->reasonPhrase : QString();
    TranslationLookup lookup;
    lookup.params = {{QStringLiteral("code"), QString::number(code)},
                     {QStringLiteral("phrase"), phrase.isEmpty() ? QStringLiteral("N/A") : phrase}};
    Json error =
        Json{{"code", code},
             {"reason", toStd(phrase.isEmpty() ? QStringLiteral("Unknown error") : phrase)},
             {"message",
              toStd(service<LocaleModel>().translateFirst(
                  {QStringLiteral("error_503_with_code"), QStringLiteral("error_503")}, lookup))}};
    if (decoded && decoded->is_object())
      for (auto it = decoded->begin(); it != decoded->end(); ++it) error[it.key()] = it.value();
    result = ApiResult(Json{{"error", std::move(error)}});
  }
  // The flag is set for socket failures as well, where rawResponse itself stays empty, so check
  // rawResponse before reading a status from it.
  result.hasRawResponse = true;
  result.rawResponse = response;
  return result;
}

QCoro::Task<Json> BackendApiClient::ping(std::optional<Milliseconds> timeout, QString host,
                                         bool viaLocalProxy) {
  // The mode belongs to the host being tested, not to the current one. Passing the host as both
  // the front of the URL and the base makes request honour this transport even in mode "zelt",
  // provided the host is not empty.
  const QString mode = apiModeForHost(host);
  const QString url = host + (mode == QLatin1String("1") ? QStringLiteral("/light/link")
                                                         : QStringLiteral("/api/v3/ping"));
  RequestOptions options;
  options.absolute = true;
  options.base = host;
  options.transport = mode;
  options.commonParams = false;
  options.timeout = timeout;
  options.viaLocalProxy = viaLocalProxy;
  ApiResult result = co_await request(url, std::move(options));
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  Json data = result.data();
  if (!data.is_object()) throw AppError("the ping answer's data is not a map");
  // A host can refuse inside a successful answer. Such data becomes the error map, with "reason"
  // standing in for a missing message, so the caller sees one kind of exception.
  if (data.contains("ok") && data["ok"] == "fail") {
    if (!data.contains("message") || data["message"].is_null())
      data["message"] = data.value("reason", Json());
    ErrorMap refused;
    refused.fields = data;
    throw ApiException::fromErrorMap(refused);
  }
  co_return data;
}

// ---- freshness --------------------------------------------------------------------------

std::optional<QDateTime> BackendApiClient::fetchTime(const QString& cacheKey,
                                                     std::optional<QString> language) const {
  // Lookups go by language first and then by cache key. A gap at either level gives no time, which
  // needsRefresh reads as never fetched, and constFind adds no empty entries.
  const auto lang = fetchTimes.constFind(language.value_or(currentLanguage()));
  if (lang == fetchTimes.constEnd()) return std::nullopt;
  const auto it = lang->constFind(cacheKey);
  if (it == lang->constEnd()) return std::nullopt;
  return *it;
}

bool BackendApiClient::needsRefresh(const QString& key, const FreshnessOptions& options) const {
  // The suffix separates variants of one key in the fetch times and in-flight marks, while the
  // server's stamp is looked up by the bare key and so covers all its variants.
  const QString cacheKey = key + options.keySuffix;
  // A load already under way answers false, so that callers do not start a second one.
  if (inFlight.value(cacheKey, false)) return false;
  const std::optional<QDateTime> fetched = fetchTime(cacheKey, options.language);
  if (!fetched) return true;
  if (options.useServerStamp) {
    const auto stamp = serverStamps.constFind(key);
    // A stamp with a time decides alone, and maxAge is then ignored. Equal times count as fresh.
    if (stamp != serverStamps.constEnd() && stamp->has_value()) return *fetched < **stamp;
    if (options.freshWithoutStamp) return false;
  }
  if (!options.maxAge) return true;
  // Reached when stamps are switched off, or when none is known and freshWithoutStamp is false.
  // Fetched at 10:00 with a maxAge of 300000 ms, the content becomes due just after 10:05.
  return fetched->addMSecs(options.maxAge->count()) < clock().now();
}

void BackendApiClient::markFetched(const QString& key, std::optional<QString> language,
                                   bool allLanguages) {
  markFetched(key, std::move(language), allLanguages, QString());
}

void BackendApiClient::markFetched(const QString& key, std::optional<QString> language,
                                   bool allLanguages, const QString& keySuffix) {
  // Until the domains are resolved nothing is recorded or removed, so content loaded before that
  // point still counts as due.
  if (!service<HostState>().domainsResolved) return;
  const QString cacheKey = key + keySuffix;
  if (allLanguages) {
    // For all languages the marks are removed, not set: the key then reads as never fetched in
    // each of them and is loaded again when next asked for.
    for (auto it = fetchTimes.begin(); it != fetchTimes.end(); ++it) it->remove(cacheKey);
    return;
  }
  fetchTimes[language.value_or(currentLanguage())][cacheKey] = clock().now();
}

void BackendApiClient::setInFlight(const QString& cacheKey, bool flag) {
  // The key must already include any suffix, as needsRefresh looks it up in that form. Clearing
  // removes the entry, since a missing one reads as false.
  if (flag)
    inFlight[cacheKey] = true;
  else
    inFlight.remove(cacheKey);
}

void BackendApiClient::storeServerStamps(const Json& value, bool clearFirst) {
  if (!value.is_object()) return;
  if (clearFirst) serverStamps.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    const QString text = toQString(it.value());
    std::optional<QDateTime> time;
    bool integer = false;
    // Whole numbers are milliseconds since the epoch, so 1700000000000 is 2023-11-14 22:13:20 UTC.
    // Other text goes through parseServerTime.
    const qint64 ms = text.toLongLong(&integer);
    if (integer)
      time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    else
      time = parseServerTime(text);
    auto existing = serverStamps.find(key);
    if (existing == serverStamps.end()) {
      // An unreadable first stamp leaves no entry, so a later readable one can still be stored.
      if (time) serverStamps.insert(key, time);
      continue;
    }
    if (!existing->has_value()) continue;  // stays without a time until the stamps are emptied
    // An unreadable value after a known one blanks the entry, and the check above then ignores
    // later times for it. Readable times only move forward: 09:00, 08:00, 10:00 leaves 10:00.
    if (!time)
      *existing = std::nullopt;
    else if (*time > **existing)
      *existing = time;
  }
}

void BackendApiClient::clearFetchMarks() {
  // In-flight marks go as well, so a load that is still running no longer holds back a second one
  // for its key.
  fetchTimes.clear();
  serverStamps.clear();
  inFlight.clear();
}

}  // namespace app

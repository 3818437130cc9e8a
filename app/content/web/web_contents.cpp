/*
 * Fetches lists of content records from the backend, rewrites the links inside content to full
 * addresses, and keeps the book on a single load. fetchWebContents posts the request and reduces
 * the answer to an array of objects; WebContentsLoad wraps it, and its owner asks due(), awaits
 * fetch() and calls commit() once it has taken over the records. rebaseContentLinks replaces the
 * prefixes "/" and "internal:" with roots that rootsFor derives from the proxy host and the
 * official domain. The picked HTTP hub host is held by the service locator and reused while its
 * probe record still fits.
 */
#include "web_contents.h"

#include "html_text.h"

#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/backend/translations.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QUrl>

namespace app {

namespace {

bool isApiModeZelt() { return service<HostState>().apiMode() == QLatin1String("zelt"); }

// The records of an answer's data: the one-line text of a JSON array (not over the socket
// transport, whose data is never such a text), else its "content" member; anything that does
// not read as a list of objects is the empty list.
Json recordsOf(const Json& data) {
  // Starts as null, so an answer that matches neither form falls through to the empty array.
  Json list;
  if (!isApiModeZelt() && data.is_string()) {
    const QString text = toQString(data);
    const bool oneLine = !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'));
    if (oneLine && text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
      list = parseJson(text.toUtf8());
  } else if (data.is_object() && data.contains("content")) {
    list = data["content"];
  }
  if (!list.is_array()) return Json::array();
  // One entry that is not an object drops the whole list, so callers can treat each record as an
  // object without checking.
  for (const Json& record : list)
    if (!record.is_object()) return Json::array();
  return list;
}

// Compared as a double, so 404 and 404.0 both match; the string "404" does not.
bool isCode404(const ErrorMap& error) {
  if (!error.fields.contains("code")) return false;
  const Json& code = error.fields["code"];
  return code.is_number() && code.get<double>() == 404.0;
}

// Language codes use "_" inside the application and "-" in addresses: "pt_BR" becomes "pt-BR".
QString languageSegment() {
  return service<LocaleModel>().language().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// The official base: scheme (https when none) :// authority /, from "official_web_domain". An
// empty value, one that does not parse and one without an authority (a bare name) count as
// absent. "{{lang}}" may stand in the host; it is kept for the internal-link root.
std::optional<QString> officialBase() {
  // Braces are not valid in a host and strict parsing would reject them, so a plain word stands in
  // for the placeholder until the base is built. It is lower-case because QUrl lower-cases hosts
  // and the swap back would otherwise miss it.
  static const QString slot = QStringLiteral("plenvik-lang-slot");
  QString text = service<RemoteConfig>().officialWebDomain.trimmed();
  if (text.isEmpty()) return std::nullopt;
  text.replace(QStringLiteral("{{lang}}"), slot);
  // A bare name ("example.com", without "//") has no authority of its own.
  const QString full = text.contains(QStringLiteral("://"))    ? text
                       : text.startsWith(QStringLiteral("//")) ? QStringLiteral("https:") + text
                                                               : QString();
  const QUrl url(full, QUrl::StrictMode);
  if (full.isEmpty() || !url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().isEmpty() ? QStringLiteral("https") : url.scheme();
  QString base = scheme + QStringLiteral("://") + url.host() +
                 (url.port() >= 0 ? QStringLiteral(":%1").arg(url.port()) : QString()) +
                 QLatin1Char('/');
  base.replace(slot, QStringLiteral("{{lang}}"));
  return base;
}

std::optional<QString> proxyBase() {
  // In this mode the configured hub domain goes before a picked one; in the other modes only the
  // chosen host counts.
  if (isApiModeZelt()) {
    if (auto hub = hubHttpDomain()) return hub;
    return pickHttpHubHost();
  }
  const QString host = service<HostState>().chosenHost;
  if (host.isEmpty()) return std::nullopt;
  return host;
}

// Each root that is present ends with "/", so the leading "/" of a link is replaced along with its
// prefix. An absent root leaves the links as they are.
struct Roots {
  std::optional<QString> media, mediaLanguage, link, internalLink;
};

Roots rootsFor(bool preferOfficial) {
  Roots r;
  const std::optional<QString> p = proxyBase();
  std::optional<QString> o;
  // The official base is read only when it is preferred or there is no proxy host to fall back on.
  if (preferOfficial || !p) o = officialBase();
  const QString segment = languageSegment();
  if (p)
    r.media = *p + QStringLiteral("/proxy/web-content/");
  else if (o)
    r.media = o;
  if (r.media) r.mediaLanguage = *r.media + segment + QLatin1Char('/');
  // With both bases known, links go to the official site while media stays on the proxy.
  r.link = o ? o : r.media;
  if (o)
    r.internalLink = QString(*o).replace(QStringLiteral("{{lang}}"), segment);
  else
    r.internalLink = r.mediaLanguage;
  return r;
}

void replaceAttributePrefix(QString& html, const QString& prefix,
                            const std::optional<QString>& root, const QString& attribute) {
  if (!root) return;
  // Matches only the exact form attribute="prefix, in lower case, with double quotes and no blanks
  // around "=". With the prefix "/", href="/a" becomes href=", the root, then a".
  const QString needle = attribute + QStringLiteral("=\"") + prefix;
  const QString replacement = attribute + QStringLiteral("=\"") + *root;
  html.replace(needle, replacement, Qt::CaseSensitive);
}

// The HTTP hub host picked for the process, held by the locator.
struct PickedHttpHub {
  std::optional<QString> host;
};
std::optional<QString>& cachedHttpHub() { return service<PickedHttpHub>().host; }

}  // namespace

QCoro::Task<Json> fetchWebContents(QString language, QString kind, bool underscore,
                                   std::optional<Milliseconds> timeout) {
  // Only this copy is changed; the retry below needs the language as it was given.
  QString sent = language;
  if (underscore) sent.replace(QLatin1Char('_'), QLatin1Char('-'));
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = Json{{"content_type", toStd(kind)}, {"content_language", toStd(sent)}};
  options.timeout = timeout;
  const ApiResult result =
      co_await backendApi()->request(QStringLiteral("/api/v3/web-contents"), std::move(options));
  if (!result.isError()) co_return recordsOf(result.data());
  const ErrorMap error = result.error();
  // A 404 for the dashed form is tried once more with the underscore kept. The retry passes false,
  // so this condition cannot hold again and the recursion ends there.
  if (underscore && isCode404(error) && language.contains(QLatin1Char('_'))) {
    Json retried = co_await fetchWebContents(language, kind, false, std::nullopt);
    co_return retried;
  }
  throw ApiException::fromErrorMap(error);
}

std::optional<QString> rebaseContentLinks(const Json& value, bool html, bool preferOfficial) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  // A number or other non-string value is turned into text, with no links to rewrite.
  if (!value.is_string()) return toQString(value);
  return rebaseContentLinks(toQString(value), html, preferOfficial);
}

QString rebaseContentLinks(const QString& value, bool html, bool preferOfficial) {
  const Roots r = rootsFor(preferOfficial);
  if (html) {
    QString out = value;
    replaceAttributePrefix(out, QStringLiteral("/"), r.link, QStringLiteral("href"));
    replaceAttributePrefix(out, QStringLiteral("internal:"), r.internalLink,
                           QStringLiteral("href"));
    replaceAttributePrefix(out, QStringLiteral("/"), r.media, QStringLiteral("src"));
    replaceAttributePrefix(out, QStringLiteral("internal:"), r.mediaLanguage,
                           QStringLiteral("src"));
    return out;
  }
  // Without html the value is a single address or title: it is reduced to plain text first and
  // only its very beginning is rewritten.
  QString text = htmlPlainText(value);
  if (text.startsWith(QLatin1Char('/')) && r.link) text = *r.link + text.mid(1);
  if (text.startsWith(QLatin1String("internal:")) && r.internalLink)
    text = *r.internalLink + text.mid(9);
  return text;
}

std::optional<QString> hubHttpDomain() {
  const std::optional<QString> value =
      service<RemoteConfig>().value(QStringLiteral("hub_http_domain"));
  // The prefix "http" lets "https" through as well. Trailing slashes are cut below because
  // rootsFor appends a path that begins with one.
  if (!value || !value->startsWith(QLatin1String("http"))) return std::nullopt;
  QString out = *value;
  while (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

std::optional<QString> pickHttpHubHost() {
  AppConfigService& config = service<AppConfigService>();
  // A reference into the record held by the locator, so the assignment further down is what later
  // calls see.
  std::optional<QString>& cached = cachedHttpHub();
  // The earlier pick is kept only while the host is still a known hub and its probe record still
  // shows a usable http result; otherwise a new one is chosen.
  if (cached && config.knownHubHosts().contains(*cached)) {
    const AppConfigService::ProbeRecord* record = config.probeRecord(*cached);
    if (record && record->status != -1 && record->protocol == QLatin1String("http")) return cached;
  }
  std::optional<QString> picked = fastestDomain(QStringLiteral("http"), true);
  if (!picked) picked = fastestDomain(QStringLiteral("http"), false);
  // Stored even when nothing was found, which clears a host that no longer qualifies.
  cached = picked;
  return picked;
}

WebContentsLoad::WebContentsLoad(QString key, QString kind, QString language,
                                 FreshnessOptions freshness)
    : key_(std::move(key)),
      kind_(std::move(kind)),
      language_(std::move(language)),
      freshness_(std::move(freshness)) {
  // Overrides whatever language the options carried, so due() judges freshness for the same
  // language that commit() marks.
  freshness_.language = language_;
}

// Covers a load given up before commit(), whose key would otherwise stay marked as in flight.
WebContentsLoad::~WebContentsLoad() { end(); }

bool WebContentsLoad::due() const { return backendApi()->needsRefresh(key_, freshness_); }

// On success the key stays in flight, until commit() or the destructor, so the owner can store the
// records first. A failure ends the load before the error travels on.
QCoro::Task<Json> WebContentsLoad::fetch(std::optional<Milliseconds> timeout) {
  started_ = true;
  backendApi()->inFlight.insert(key_, true);
  try {
    Json records = co_await fetchWebContents(language_, kind_, true, timeout);
    co_return records;
  } catch (...) {
    end();
    throw;
  }
}

// Hands any error to the locale error handler and, if that returns, gives no records, so the
// caller needs no try block of its own.
QCoro::Task<std::optional<Json>> WebContentsLoad::fetchForLocale() {
  try {
    Json records = co_await fetch();
    co_return records;
  } catch (...) {
    handleLocaleApiError(std::current_exception());
  }
  co_return std::nullopt;
}

void WebContentsLoad::commit() {
  // Marked before the in-flight flag drops, so whoever sees the load as ended also finds it marked
  // as fetched.
  backendApi()->markFetched(key_, language_);
  end();
}

void WebContentsLoad::end() {
  // Does nothing for a load that never started, and acts once only, so the destructor is harmless
  // after commit(). ended_ is never reset, so one object serves one fetch.
  if (!started_ || ended_) return;
  ended_ = true;
  // Kept as false rather than removed: the start-up screen tells "ended" from "never began".
  backendApi()->inFlight.insert(key_, false);
}

}  // namespace app

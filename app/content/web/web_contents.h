#pragma once
// The backend's editorial content (FAQ entries, popular sites, feature tours, ads) comes from one
// request, "/api/v3/web-contents", as a list of records per kind and language. Here are that
// request with its language retry, the freshness pattern every loader of such content follows,
// and the rewriting of site-relative links and media paths inside content fields: links go to
// the official web site, media through the backend's content proxy ("/proxy/web-content").

#include "app/backend/api_client.h"
#include "app/core/clock.h"
#include "app/core/json.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The records (a JSON array of objects) of one kind ("faq", "top-sites", "tour", "ads") in one
// language. With `underscore` the language goes with "-" for "_" ("zh_hans" as "zh-hans"); an
// answer of code 404 to such a request is asked once more with the language as it is (without
// the caller's time-out). A payload that does not read as a list of objects gives the empty
// list. Throws ApiException for a server error.
QCoro::Task<Json> fetchWebContents(QString language, QString kind, bool underscore = true,
                                   std::optional<Milliseconds> timeout = std::nullopt);

// A content field rewritten. Without `html` the value is one link or media path, first reduced
// to its plain text; with it the value is HTML whose href="/..., href="internal:..., src="/...
// and src="internal:... are rewritten. Links prefer the official web site
// ("official_web_domain"); media (`preferOfficial` off) go through the content proxy whenever
// there is a proxy base. A value that is not text is its text form; null stays none. With no
// base at all a reference stays as it is.
std::optional<QString> rebaseContentLinks(const Json& value, bool html = false,
                                          bool preferOfficial = true);
QString rebaseContentLinks(const QString& value, bool html = false, bool preferOfficial = true);

// The remote "hub_http_domain" when it begins with "http", without trailing "/"; else none.
std::optional<QString> hubHttpDomain();
// An HTTP hub host: the one picked before while it is a known hub whose last probe answered
// over HTTP, else the fastest such known hub, else the fastest host probed over HTTP; kept
// for the process (none included).
std::optional<QString> pickHttpHubHost();

// One load of a kind of web contents, following the shared freshness pattern: `due()` asks
// the API client (false while the key is in flight), `fetch()` marks the key in flight and
// fetches; the loader builds its store aside and calls `commit()` once it has swapped it in,
// which records the fetch. The in-flight mark is cleared (set false) when the load ends in
// any way, so a failed load keeps the old store and is not counted as fetched.
class WebContentsLoad {
 public:
  WebContentsLoad(QString key, QString kind, QString language, FreshnessOptions freshness);
  ~WebContentsLoad();
  WebContentsLoad(const WebContentsLoad&) = delete;
  WebContentsLoad& operator=(const WebContentsLoad&) = delete;

  bool due() const;
  QCoro::Task<Json> fetch(std::optional<Milliseconds> timeout = std::nullopt);
  // The same for the loaders of LocaleModel's stores: none after a failure, which goes to
  // handleLocaleApiError (a rejected session signs out, anything else is dropped).
  QCoro::Task<std::optional<Json>> fetchForLocale();
  void commit();

  const QString& language() const { return language_; }

 private:
  void end();
  QString key_, kind_, language_;
  FreshnessOptions freshness_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace app

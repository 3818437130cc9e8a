/*
 * Finds candidate hosts in the text of needle pages and starts probes for them. probeNeedles
 * begins one fetch per URL; each fetch cuts the marked payloads out of its page, decodes and
 * decrypts them, and probes the hosts that are new to the run. The fetches share one NeedleRun,
 * whose exclusion list keeps a host named by two pages from being probed twice. A PendingProbe per
 * page serves purely as a signal that the page has been dealt with, and the probes are handed back
 * once all these signals are in.
 */
#include "needle_pages.h"

#include "api_client.h"

#include "app/core/app_config.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"

#include <QHash>
#include <QRegularExpression>

namespace app {

namespace {

// The padding is left out: the 10 bytes of "zeltneedle" give 14 characters instead of 16, and the
// 11 bytes of "/zeltneedle" give 15.
QString marker(const char* text) {
  return QString::fromLatin1(
      QByteArray(text).toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

// Names are case-sensitive. One that is not in the table gives none, and the caller then keeps the
// reference as it was written.
std::optional<QString> namedReference(const QString& name) {
  static const QHash<QString, QString> names = {{QStringLiteral("amp"), QStringLiteral("&")},
                                                {QStringLiteral("lt"), QStringLiteral("<")},
                                                {QStringLiteral("gt"), QStringLiteral(">")},
                                                {QStringLiteral("quot"), QStringLiteral("\"")},
                                                {QStringLiteral("apos"), QStringLiteral("'")},
                                                {QStringLiteral("nbsp"), QString(QChar(0xa0))},
                                                {QStringLiteral("plus"), QStringLiteral("+")},
                                                {QStringLiteral("sol"), QStringLiteral("/")},
                                                {QStringLiteral("equals"), QStringLiteral("=")},
                                                {QStringLiteral("num"), QStringLiteral("#")},
                                                {QStringLiteral("semi"), QStringLiteral(";")},
                                                {QStringLiteral("colon"), QStringLiteral(":")},
                                                {QStringLiteral("NewLine"), QStringLiteral("\n")},
                                                {QStringLiteral("Tab"), QStringLiteral("\t")}};
  auto it = names.constFind(name);
  if (it == names.constEnd()) return std::nullopt;
  return *it;
}

// Every match of the pattern replaced by what `replacement` makes of it.
QString replaceMatches(const QString& text, const QRegularExpression& pattern,
                       const std::function<QString(const QRegularExpressionMatch&)>& replacement) {
  QString out;
  qsizetype at = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    // `at` is the end of the previous match, so the text between two matches is copied unchanged;
    // the return adds what follows the last one, or the whole text when nothing matched.
    out += text.mid(at, m.capturedStart() - at) + replacement(m);
    at = m.capturedEnd();
  }
  return out + text.mid(at);
}

QString decodeReferences(const QString& text) {
  // The semicolon is optional, and a name takes in as many letters and digits as follow: "&lt" is
  // decoded, while "&ltx" is read as the unknown name "ltx" and stays.
  static const QRegularExpression ref(
      QStringLiteral("&(#[xX][0-9A-Fa-f]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);?"));
  return replaceMatches(text, ref, [](const QRegularExpressionMatch& m) {
    const QString body = m.captured(1);
    std::optional<QString> decoded;
    if (body.startsWith(QLatin1Char('#'))) {
      bool ok = false;
      // "&#x2B;" is read from its third body character in base 16 and "&#43;" from its second in
      // base 10; both give "+".
      const char32_t code =
          body.size() > 1 && (body[1] == QLatin1Char('x') || body[1] == QLatin1Char('X'))
              ? body.mid(2).toUInt(&ok, 16)
              : body.mid(1).toUInt(&ok, 10);
      // Zero, a number above the Unicode range and one that overflows leave the reference as text.
      // The result is not scanned again, so "&amp;lt;" ends as "&lt;".
      if (ok && code > 0 && code <= 0x10FFFF) decoded = QString::fromUcs4(&code, 1);
    } else {
      decoded = namedReference(body);
    }
    return decoded.value_or(m.captured(0));
  });
}

// A backslash-u escape becomes its character; one whose digits cannot be read, nothing.
QString decodeUnicodeEscapes(const QString& text) {
  // The pattern accepts letters beyond F on purpose of the rule above: an escape with the digits
  // 00zz is matched, fails to convert and is dropped whole.
  static const QRegularExpression escape(QStringLiteral("\\\\u([0-9A-Za-z]{4})"));
  return replaceMatches(text, escape, [](const QRegularExpressionMatch& m) {
    bool ok = false;
    const ushort code = m.captured(1).toUShort(&ok, 16);
    return ok ? QString(QChar(code)) : QString();
  });
}

}  // namespace

QString htmlTextContent(const QString& html) {
  QString text;
  text.reserve(html.size());
  qsizetype i = 0;
  while (i < html.size()) {
    if (html[i] == QLatin1Char('<')) {
      if (html.mid(i, 4) == QLatin1String("<!--")) {
        // A comment that is never closed swallows the rest of the text, as does an unclosed tag
        // below.
        const qsizetype end = html.indexOf(QLatin1String("-->"), i + 4);
        i = end < 0 ? html.size() : end + 3;
        continue;
      }
      // A "<" that starts no tag is text.
      const bool tag = i + 1 < html.size() &&
                       (html[i + 1].isLetter() || html[i + 1] == QLatin1Char('/') ||
                        html[i + 1] == QLatin1Char('!') || html[i + 1] == QLatin1Char('?'));
      if (tag) {
        // The tag ends at the first ">", also when that stands inside an attribute value.
        const qsizetype end = html.indexOf(QLatin1Char('>'), i + 1);
        i = end < 0 ? html.size() : end + 1;
        continue;
      }
    }
    // The search starts one character on, so a "<" that counts as text is not found again and the
    // loop moves forward. "a < b<i>c</i>" gives "a < bc".
    const qsizetype next = html.indexOf(QLatin1Char('<'), i + 1);
    const qsizetype stop = next < 0 ? html.size() : next;
    text += html.mid(i, stop - i);
    i = stop;
  }
  // References are decoded after the tags are gone, so a "&lt;" in the text cannot start a tag.
  return decodeReferences(text);
}

QStringList needleHostsInText(const QString& page) {
  // The lazy group stops at the nearest closing marker, so several payloads on one page stay
  // separate, and a payload may run over line breaks. The markers are escaped because Base64 text
  // can contain "+".
  static const QRegularExpression pattern(QRegularExpression::escape(marker("zeltneedle")) +
                                              QStringLiteral("(?<needle>.*?)") +
                                              QRegularExpression::escape(marker("/zeltneedle")),
                                          QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression notBase64(QStringLiteral("[^A-Za-z0-9+/=]"));
  QStringList hosts;
  auto it = pattern.globalMatch(page);
  while (it.hasNext()) {
    QString payload = htmlTextContent(it.next().captured(QStringLiteral("needle")));
    payload = decodeUnicodeEscapes(payload);
    // This has to come after both decoding steps. Done earlier, it would strip the signs of a
    // reference and leave its digits in the payload: "&#43;" would become "43" instead of "+".
    payload.remove(notBase64);
    const QString plain = decryptWithAppKey(payload, std::nullopt);
    for (const QString& host : plain.split(QLatin1Char('|')))
      if (!hosts.contains(host)) hosts << host;
  }
  return hosts;
}

QCoro::Task<QStringList> fetchNeedlePayloadHosts(std::shared_ptr<BackendApiClient> api, QString url,
                                                 std::optional<Milliseconds> timeout) {
  GetOptions options;
  options.timeout = timeout;
  const ApiResult result = co_await api->sendGet(url, false, false, true, options);
  const Json& data = result.data();
  if (data.is_null()) co_return QStringList();
  co_return needleHostsInText(toQString(data));
}

QCoro::Task<QStringList> fetchNeedleHosts(QString url, std::optional<Milliseconds> timeout) {
  // A given time-out counts only while no host is resolved: 5000 ms stays 5000 then, and becomes
  // 60000 once a host is in use.
  const Milliseconds limit =
      service<HostState>().domainsResolved || !timeout ? Milliseconds(60000) : *timeout;
  QStringList hosts;
  try {
    hosts = co_await fetchNeedlePayloadHosts(backendApi(), url, limit);
  } catch (...) {
    hosts.clear();
  }
  co_return hosts;
}

namespace {

// `excluded` starts with the caller's hosts and grows by each host probed in this run; `probes`
// gathers the handles of all pages.
struct NeedleRun {
  std::function<void()> onClaim;
  bool pinned = false;
  std::optional<Milliseconds> timeout;
  QStringList excluded;
  std::vector<ProbeHandle> probes;
};

// The arguments are taken by value, since the caller does not await this task and its loop moves
// on while the page is being fetched.
QCoro::Task<> fetchAndProbe(QString url, std::shared_ptr<NeedleRun> run,
                            std::shared_ptr<PendingProbe> delivered) {
  const QStringList hosts = co_await fetchNeedleHosts(url, run->timeout);
  QStringList fresh;
  for (const QString& h : hosts)
    if (!run->excluded.contains(h) && !fresh.contains(h)) fresh << h;
  // The state is read after the fetch, because a probe of an earlier page may have resolved a host
  // in the meantime.
  if (!fresh.isEmpty() && !service<HostState>().domainsResolved) {
    QStringList& known = service<AppConfigService>().knownHubHosts();
    for (const QString& h : fresh) {
      // There is no suspension between the filter above and this entry, so a page that arrives
      // later already sees these hosts as taken.
      run->excluded << h;
      if (!known.contains(h)) known << h;
    }
    // The false keeps a late answer from claiming the host once another one is resolved.
    for (ProbeHandle& p : probeHosts(run->onClaim, run->pinned, fresh, false, run->timeout))
      run->probes.push_back(p);
  }
  // Completed without an answer, also when the page brought nothing new. It says that the page is
  // done, not that its probes are.
  delivered->complete(std::nullopt);
}

}  // namespace

QCoro::Task<std::vector<ProbeHandle>> probeNeedles(QStringList urls, std::function<void()> onClaim,
                                                   bool pinned, QStringList excludedHosts,
                                                   std::optional<Milliseconds> timeout) {
  auto run = std::make_shared<NeedleRun>();
  run->onClaim = std::move(onClaim);
  run->pinned = pinned;
  run->timeout = timeout;
  run->excluded = std::move(excludedHosts);
  std::vector<ProbeHandle> deliveries;
  for (const QString& url : urls) {
    auto delivered = std::make_shared<PendingProbe>();
    deliveries.push_back(delivered);
    fetchAndProbe(url, run, delivered);
  }
  co_await waitForProbes(deliveries);
  // The probes collected here may still be in flight; waiting for them is left to the caller.
  std::vector<ProbeHandle> probes = run->probes;
  co_return probes;
}

}  // namespace app

/*
 * Decides what a typed text means by trying three readings in turn: a complete address, a host
 * name, and last a web search, so each input ends in some address. openAddressInput() then hands
 * the result to the link service.
 */
#include "address_input.h"

#include "content_logging.h"
#include "content_settings.h"

#include "app/core/service_locator.h"
#include "app/shell/backend_view.h"
#include "app/shell/shell_services.h"

#include <QRegularExpression>
#include <QUrl>

namespace app {

const char* const kDefaultUrlPattern =
    R"(^(?:(?:[a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}|(?:\d{1,3}\.){3}\d{1,3})(?::[0-9]{1,5})?(?:\/[^\s]*)?(?:\?[^\s]*)?(?:#[^\s]*)?$)";

bool looksLikeHost(const QString& text) {
  if (text.isEmpty()) return false;
  // A remote pattern replaces the built-in one entirely. hasMatch() accepts a match anywhere in
  // the text, so the pattern must bring its own ^ and $.
  const QString pattern = service<BackendView>()
                              .remoteValue(QStringLiteral("url_regex"))
                              .value_or(QString::fromLatin1(kDefaultUrlPattern));
  if (pattern.isEmpty()) return false;
  const QRegularExpression re(pattern);
  if (!re.isValid()) {
    qCWarning(lcContent) << "the address pattern does not compile";
    return false;
  }
  return re.match(text).hasMatch();
}

bool hasScheme(const QString& text) {
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
  return scheme.match(text).hasMatch() && QUrl(text).isValid();
}

bool isExternalScheme(const QString& address) {
  static const QStringList web = {"https", "http", "file", "chrome", "data", "javascript", "about"};
  return !web.contains(QUrl(address).scheme().toLower());
}

QString webSearchAddress(const QString& text) {
  return platform::read(settings::kWebSearchAddress) +
         QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString addressForInput(const QString& text) {
  if (hasScheme(text)) return text;
  if (looksLikeHost(text)) {
    const QString address = QStringLiteral("https://") + text;
    if (hasScheme(address)) return address;
  }
  return webSearchAddress(text);
}

QCoro::Task<bool> openAddressInput(QString text) {
  const QString address = addressForInput(text);
  LinkOptions options;
  const bool opened = co_await linkService().openLink(address, options);
  co_return opened;
}

}  // namespace app

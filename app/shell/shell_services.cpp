#include "shell_services.h"

#include "link_policy.h"
#include "navigate.h"
#include "router.h"

#include "app/core/analytics.h"
#include "app/core/service_locator.h"

#include <QDesktopServices>

namespace app {

namespace {
UrlOpener& opener() {
  static UrlOpener o;
  return o;
}
}  // namespace

void setUrlOpener(UrlOpener o) { opener() = std::move(o); }

bool openUrlOnDesktop(const QUrl& url) {
  if (opener()) return opener()(url);
  return QDesktopServices::openUrl(url);
}

FirstScreenHooks& firstScreenHooks() {
  static FirstScreenHooks hooks;
  return hooks;
}

LinkService& linkService() {
  static DefaultLinkService fallback;
  if (auto registered = ServiceLocator::instance().find<LinkService>()) return *registered;
  return fallback;
}

QCoro::Task<bool> DefaultLinkService::canOpenLink(QString link, bool raw) {
  const QString filled = raw ? link : fillLinkPlaceholders(link);
  if (filled.trimmed().isEmpty()) co_return false;
  const QUrl url(filled.trimmed(), QUrl::StrictMode);
  co_return isAllowedExternalUrl(url);
}

QCoro::Task<bool> DefaultLinkService::openLink(QString link, LinkOptions options) {
  const QString filled = options.raw ? link : fillLinkPlaceholders(link);
  const bool openable = co_await canOpenLink(filled, true);
  if (openable && openUrlOnDesktop(QUrl(filled.trimmed(), QUrl::StrictMode))) {
    if (!options.analyticsEventType.isEmpty()) {
      // The link as configured, never with the user's secrets filled in.
      if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
        analytics->logEvent(options.analyticsEventType, Json{{"link", toStd(link)}});
    }
    co_return true;
  }
  QString text = link.trimmed();
  if (text.startsWith(QLatin1Char('#'))) text = text.mid(1);
  if (!text.isEmpty()) {
    QObject* context =
        options.context ? options.context.data() : AppRouter::instance().rootContext();
    NavigateOptions nav;
    nav.allowExternal = false;
    navigate(text, context, nav);
  }
  co_return false;
}

}  // namespace app

/*
 * Opens links outside the application and finds the optional services of the shell. openLink fills
 * the placeholders, asks canOpenLink, and passes an allowed link to openLinkWithEvent, which
 * records the event and launches the URL. Any other text goes to the in-app navigation. Registered
 * services are looked up at the time of each call.
 */
#include "shell_services.h"

#include "link_policy.h"
#include "navigate.h"
#include "router.h"

#include "app/core/analytics.h"
#include "app/core/service_locator.h"

#include <QDesktopServices>

namespace app {

bool openUrlOnDesktop(const QUrl& url) {
  if (auto opener = ServiceLocator::instance().find<DesktopUrlOpener>())
    return opener->openUrl(url);
  return QDesktopServices::openUrl(url);
}

std::shared_ptr<DeviceSteps> deviceSteps() { return registeredOrDefault<DeviceSteps>(); }

void offerPopupAd(const QString& placement) {
  if (auto ads = ServiceLocator::instance().find<PopupAdService>()) ads->showPopupAd(placement);
}

LinkService& linkService() {
  // Static, so the returned reference stays valid after the call.
  static DesktopLinkService fallback;
  if (auto registered = ServiceLocator::instance().find<LinkService>()) return *registered;
  return fallback;
}

QCoro::Task<bool> DesktopLinkService::canOpenLink(QString link, bool raw) {
  const QString filled = raw ? link : fillLinkPlaceholders(link);
  if (filled.trimmed().isEmpty()) co_return false;
  const QUrl url(filled.trimmed(), QUrl::StrictMode);
  co_return isAllowedExternalUrl(url);
}

QCoro::Task<bool> DesktopLinkService::openLinkWithEvent(QString link, LinkOptions options) {
  const QString filled = options.raw ? link : fillLinkPlaceholders(link);
  // The text is already filled, so raw is true here to keep it from being filled a second time.
  const bool openable = co_await canOpenLink(filled, true);
  if (!openable) co_return false;
  // No value gives "launch_url", while a set but empty text stays empty and skips the event.
  const QString eventType = options.analyticsEventType.value_or(QStringLiteral("launch_url"));
  if (!eventType.isEmpty()) {
    // The event shows the link without the user's secrets.
    const QString shown = options.raw ? link : linkWithoutSecrets(link);
    if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
      analytics->logEvent(eventType,
                          linkEventParameters(QUrl(shown.trimmed()), options.extraParameters));
  }
  co_return openUrlOnDesktop(QUrl(filled.trimmed(), QUrl::StrictMode));
}

QCoro::Task<bool> DesktopLinkService::openLink(QString link, LinkOptions options) {
  const QString filled = options.raw ? link : fillLinkPlaceholders(link);
  const bool openable = co_await canOpenLink(filled, true);
  if (openable) {
    // Passes the original link, not the filled one, so that the event can be built from the text
    // before filling. The launcher's answer is dropped: true means that the link was openable.
    co_await openLinkWithEvent(link, options);
    co_return true;
  }
  QString text = link.trimmed();
  // One leading "#" is removed, so "#store" is navigated to as "store"; a lone "#" leaves nothing
  // to navigate to.
  if (text.startsWith(QLatin1Char('#'))) text = text.mid(1);
  if (!text.isEmpty()) {
    QObject* context =
        options.context ? options.context.data() : service<AppRouter>().rootContext();
    NavigateOptions nav;
    nav.allowExternal = false;
    navigate(text, context, nav);
  }
  co_return false;
}

}  // namespace app

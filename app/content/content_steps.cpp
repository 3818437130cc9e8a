/*
 * Looks up services at the moment of each call, so an event is dropped while no analytics service
 * is registered, and an absent remote link reaches the link service as empty text.
 */
#include "content_steps.h"

#include "app/core/analytics.h"
#include "app/shell/backend_view.h"
#include "app/shell/shell_services.h"

namespace app {

void logContentEvent(const QString& name, Json parameters) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name, std::move(parameters));
}

QString remoteContentText(const QString& key) {
  return service<BackendView>().remoteValue(key).value_or(QString());
}

QCoro::Task<bool> canOpenRemoteLink(QString key) {
  const QString link = remoteContentText(key);
  const bool openable = co_await linkService().canOpenLink(link);
  co_return openable;
}

}  // namespace app

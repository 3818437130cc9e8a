#include "analytics.h"

namespace app {

void AnalyticsService::logEvent(const QString& name, const QVariantMap& parameters) { events_.append({name, parameters}); }

}  // namespace app

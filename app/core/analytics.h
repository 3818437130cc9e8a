#pragma once
// Analytics events. Until the analytics back end is attached, events are kept in memory only.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

namespace app {

class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;
  virtual void logEvent(const QString& name, const QVariantMap& parameters = {});
  const QList<QPair<QString, QVariantMap>>& events() const { return events_; }

 private:
  QList<QPair<QString, QVariantMap>> events_;
};

}  // namespace app

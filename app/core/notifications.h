#pragma once
// Local notifications: the platform facility and the once-per-process initialisation.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The platform's local-notification facility.
class LocalNotifications {
 public:
  virtual ~LocalNotifications() = default;
  // Initialises the facility; the answer is whether it is usable (none counts as false).
  virtual QCoro::Task<std::optional<bool>> initialize(std::function<void(QString payload)> onTap) = 0;
};

LocalNotifications& localNotifications();
void setLocalNotifications(std::unique_ptr<LocalNotifications> facility);

// None until the facility first answered.
std::optional<bool> notificationInitResult();
void resetNotificationInitForTests();

// Initialises notifications once the privacy policy is agreed, or when forced.
QCoro::Task<> initNotifications(bool force = false);
// Opens what the notification that launched the application points at.
QCoro::Task<> handleLaunchNotification();
// The tap callback of the facility.
void handleNotificationTap(const QString& payload);

}  // namespace app

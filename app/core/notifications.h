#pragma once
// Local notifications: the platform facility and the once-per-process initialisation. The
// rules that decide what to show belong to the notification service of the shell
// (app/shell/local_notifications.h).

#include "clock.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace platform::notifications {
class NotificationCenter;
}

namespace app {

// What a tap on a notification hands back.
struct NotificationResponse {
  qint64 id = 0;
  QString payload;
};

// The platform's local-notification facility.
class LocalNotifications {
 public:
  virtual ~LocalNotifications() = default;
  // Initialises the facility; the answer is whether it is usable (none counts as false).
  virtual QCoro::Task<std::optional<bool>> initialize(
      std::function<void(NotificationResponse)> onTap) = 0;
  // Whether the desktop implementation exists (it schedules, cancels and answers permissions).
  virtual bool hasDesktopImplementation() const { return false; }
  // Whether notifications are enabled; none when the facility gives no answer.
  virtual QCoro::Task<std::optional<bool>> permissionEnabled() { co_return std::nullopt; }
  // Shows the notification at `at` (at once when that has passed); a later one of the same id
  // replaces it. `onShown` runs when it is shown. Ids must fit 32 bits (else std::out_of_range).
  virtual void schedule(qint64 id, std::optional<QString> title, std::optional<QString> body,
                        QDateTime at, QString payload, std::function<void()> onShown = {}) {
    (void)id, (void)title, (void)body, (void)at, (void)payload, (void)onShown;
  }
  // Cancels a scheduled notification and withdraws a shown one.
  virtual void cancel(qint64 id) { (void)id; }
  // The tap that launched the application, none when none did.
  virtual QCoro::Task<std::optional<NotificationResponse>> launchResponse() {
    co_return std::nullopt;
  }
};

// The desktop implementation over a notification centre (D-Bus on Linux): scheduled times run
// on the application clock; a click on a shown notice is a tap with its payload. Linux has no
// notification permission: it always answers enabled.
class DesktopLocalNotifications : public LocalNotifications {
 public:
  explicit DesktopLocalNotifications(
      std::shared_ptr<platform::notifications::NotificationCenter> center);
  ~DesktopLocalNotifications() override;

  QCoro::Task<std::optional<bool>> initialize(
      std::function<void(NotificationResponse)> onTap) override;
  bool hasDesktopImplementation() const override { return true; }
  QCoro::Task<std::optional<bool>> permissionEnabled() override { co_return true; }
  void schedule(qint64 id, std::optional<QString> title, std::optional<QString> body, QDateTime at,
                QString payload, std::function<void()> onShown = {}) override;
  void cancel(qint64 id) override;
  // Ids with a pending time.
  QList<qint64> pendingIds() const;

 private:
  std::shared_ptr<platform::notifications::NotificationCenter> center_;
  std::unique_ptr<QObject> timers_;
  QHash<qint64, QPointer<ClockTimer>> pending_;
  QHash<qint64, QString> payloads_;
  std::function<void(NotificationResponse)> onTap_;
};

// The facility registered in the locator (the desktop's, by the library's entry), else none that
// shows anything.
LocalNotifications& localNotifications();

// The facility's first answer, held by the locator (a test forgets it to start uninitialised).
struct NotificationInitResult {
  std::optional<bool> value;
};
// None until the facility first answered.
std::optional<bool> notificationInitResult();

// What initNotifications registers as the facility's tap callback and what the launch
// notification opens (the shell's notification service sets it).
void setNotificationTapHandler(std::function<void(NotificationResponse)> handler);

// Initialises notifications once the privacy policy is agreed, or when forced.
QCoro::Task<> initNotifications(bool force = false);
// Opens what the notification that launched the application points at.
QCoro::Task<> handleLaunchNotification();
// The tap callback of the facility.
void handleNotificationTap(const NotificationResponse& response);

}  // namespace app

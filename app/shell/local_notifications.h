#pragma once
// The notification service: the remote "notification_list" rules evaluated at every apply of
// the remote configuration, the schedule of the local notifications they ask for, taps,
// pushed ids, and the periodic configuration refresh timer. The marks of handled ids live in
// the preference "storedNotifications" ({id: true} for a delayed notification that is
// scheduled at every evaluation, {id: false} for a one-time notification that was shown or an
// id that was pushed).

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/notifications.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// Set by a background run: the refresh timer does not start and the rules use a freshly
// loaded user.
bool isBackgroundRun();
void setBackgroundRun(bool background);

class NotificationService {
 public:
  // The rules of one list text; rewrites the marks. Any failure gives an empty list and leaves
  // the marks as they were.
  static QCoro::Task<QVariantList> applyNotificationRules(QString listText);
  // Evaluates "notification_list" and schedules what is due (end of every configuration apply).
  static QCoro::Task<> scheduleStoredNotifications();
  static QCoro::Task<bool> notificationsPermitted();
  static void scheduleNotification(qint64 id, std::optional<QString> title,
                                   std::optional<QString> body, QDateTime at, QString payload,
                                   std::function<void()> onShown = {});
  static void handleNotificationTap(const NotificationResponse& response);
  static QCoro::Task<> rememberPushedNotification(QVariant id);
  static void startConfigRefreshTimer();
  static bool configRefreshTimerActive();

  // The id of an entry's "id" value: the integer it reads as, else its bucket.
  static qint64 notificationId(const Json& value);

  // Sets the tap handler (the apply's scheduling and refresh timer come through the shell's
  // ShellSteps).
  static void install();
};

// The service's state in this process, held by the locator (a test forgets it to act as a new
// process): whether this is a background run, the configuration refresh timer and its owner,
// and the one-time notifications scheduled and not shown yet (their mark is written when they
// show, and they are not scheduled twice meanwhile).
struct NotificationServiceState {
  bool backgroundRun = false;
  QObject timers;
  QPointer<ClockTimer> refreshTimer;
  QSet<qint64> oneTimePending;
};

}  // namespace app

#pragma once
// Desktop notifications: the Linux form of the user-notification centre. A request with an
// identifier, a title and a body is delivered at once; a later request with the same
// identifier replaces the earlier one.

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

namespace platform::notifications {

struct NotificationRequest {
  QString identifier;
  QString title;
  QString body;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Any thread; never blocks.
  virtual void add(const NotificationRequest& request) = 0;
};

// org.freedesktop.Notifications on the session bus. Without a session bus the request is
// dropped (and logged once).
class DesktopNotificationCenter final : public NotificationCenter {
 public:
  explicit DesktopNotificationCenter(QString applicationName);
  void add(const NotificationRequest& request) override;
  // The server's id of the last notice shown under `identifier`, 0 before the server answered.
  quint32 serverId(const QString& identifier) const {
    QMutexLocker lock(&mutex_);
    return delivered_.value(identifier, 0);
  }

 private:
  QString applicationName_;
  mutable QMutex mutex_;
  QHash<QString, quint32> delivered_;  // identifier -> the server's id, for replacing
};

// Keeps every request (tests).
class RecordingNotificationCenter final : public NotificationCenter {
 public:
  void add(const NotificationRequest& request) override {
    QMutexLocker lock(&mutex_);
    requests_.append(request);
  }
  QList<NotificationRequest> requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
  }

 private:
  mutable QMutex mutex_;
  QList<NotificationRequest> requests_;
};

}  // namespace platform::notifications

#pragma once
// Desktop notifications: the Linux form of the user-notification centre. A request with an
// identifier, a title and a body is delivered at once; a later request with the same
// identifier replaces the earlier one.

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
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
  // Withdraws the notice shown under `identifier` (nothing when there is none).
  virtual void remove(const QString& identifier) { (void)identifier; }
  // Called with the identifier of a notice the user clicked, on the application's thread.
  void setActivationHandler(std::function<void(const QString& identifier)> handler) {
    onActivated_ = std::move(handler);
  }

 protected:
  std::function<void(const QString&)> onActivated_;
};

// org.freedesktop.Notifications on the session bus. Without a session bus the request is
// dropped (and logged once).
class DesktopNotificationCenter final : public NotificationCenter {
 public:
  explicit DesktopNotificationCenter(QString applicationName);
  ~DesktopNotificationCenter() override;
  void add(const NotificationRequest& request) override;
  void remove(const QString& identifier) override;
  // The server's id of the last notice shown under `identifier`, 0 before the server answered.
  quint32 serverId(const QString& identifier) const {
    QMutexLocker lock(&mutex_);
    return delivered_.value(identifier, 0);
  }

 private:
  QString applicationName_;
  mutable QMutex mutex_;
  QHash<QString, quint32> delivered_;  // identifier -> the server's id, for replacing
  class SignalReceiver;
  SignalReceiver* receiver_ = nullptr;  // ActionInvoked and NotificationClosed of the server
  void listen();
  void activated(quint32 serverId, const QString& action);
  void closedByServer(quint32 serverId);
};

// Keeps every request (tests).
class RecordingNotificationCenter final : public NotificationCenter {
 public:
  void add(const NotificationRequest& request) override {
    QMutexLocker lock(&mutex_);
    requests_.append(request);
  }
  void remove(const QString& identifier) override {
    QMutexLocker lock(&mutex_);
    removed_.append(identifier);
  }
  QList<NotificationRequest> requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
  }
  QStringList removed() const {
    QMutexLocker lock(&mutex_);
    return removed_;
  }
  // As if the user clicked the notice.
  void click(const QString& identifier) {
    if (onActivated_) onActivated_(identifier);
  }

 private:
  mutable QMutex mutex_;
  QList<NotificationRequest> requests_;
  QStringList removed_;
};

}  // namespace platform::notifications

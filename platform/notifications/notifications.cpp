/*
 * Shows, replaces and withdraws desktop notices by calling the notification server on the session
 * bus. Adding and removing may start on any thread, but the work is queued to the application's
 * thread, where the bus calls are made. The server's reply to a Notify call carries an id, which
 * is stored in delivered_ under the request's identifier. That table then serves three lookups:
 * the id to replace, the id to close, and, in reverse, the identifier behind a clicked id. mutex_
 * guards it because serverId() may read it from another thread.
 */
#include "notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>

namespace platform::notifications {

// Receives the server's signals on the application's thread.
class DesktopNotificationCenter::SignalReceiver : public QObject {
  Q_OBJECT
 public:
  explicit SignalReceiver(DesktopNotificationCenter* center) : center_(center) {}
 public Q_SLOTS:
  void actionInvoked(uint id, const QString& action) { center_->activated(id, action); }
  void notificationClosed(uint id, uint) { center_->closedByServer(id); }

 private:
  DesktopNotificationCenter* center_;
};

DesktopNotificationCenter::DesktopNotificationCenter(QString applicationName)
    : applicationName_(std::move(applicationName)) {}

// Deleting the receiver also ends its signal subscriptions, so no slot can reach the centre
// through center_ afterwards. It is null when listen() never subscribed.
DesktopNotificationCenter::~DesktopNotificationCenter() { delete receiver_; }

// Runs at each add; the receiver_ check keeps the subscription to one. Without a bus receiver_
// stays null, so the next add tries again.
void DesktopNotificationCenter::listen() {
  if (receiver_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  receiver_ = new SignalReceiver(this);
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  const QString path = QStringLiteral("/org/freedesktop/Notifications");
  // The slot signatures have to match the signals' D-Bus arguments, an unsigned id with a string
  // here and two unsigned numbers below, or Qt does not connect them.
  bus.connect(service, path, service, QStringLiteral("ActionInvoked"), receiver_,
              SLOT(actionInvoked(uint, QString)));
  bus.connect(service, path, service, QStringLiteral("NotificationClosed"), receiver_,
              SLOT(notificationClosed(uint, uint)));
}

// Looks the id up backwards: with "mail" stored as 7, a "default" action on 7 calls the handler
// with "mail". An id that is not in the table gives an empty identifier and is ignored.
void DesktopNotificationCenter::activated(quint32 serverId, const QString& action) {
  if (action != QLatin1String("default")) return;
  QString identifier;
  {
    QMutexLocker lock(&mutex_);
    identifier = delivered_.key(serverId);
  }
  // The lock is released by now, so a handler that calls serverId() does not deadlock on the
  // non-recursive mutex.
  if (!identifier.isEmpty() && onActivated_) onActivated_(identifier);
}

void DesktopNotificationCenter::closedByServer(quint32 serverId) {
  QMutexLocker lock(&mutex_);
  // Kept for the activation that may follow the close; a later notice of the same identifier
  // still asks the server to replace the id, which it ignores once the notice is gone.
  Q_UNUSED(serverId);
}

void DesktopNotificationCenter::remove(const QString& identifier) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [this, identifier] {
        quint32 id = 0;
        {
          QMutexLocker lock(&mutex_);
          // take() reads and forgets the id in one step, so a second remove of the same identifier
          // gets 0 and sends nothing.
          id = delivered_.take(identifier);
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!id || !bus.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
        call << id;
        bus.asyncCall(call);
      },
      Qt::QueuedConnection);
}

void DesktopNotificationCenter::add(const NotificationRequest& request) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // D-Bus calls are made on the application's thread.
  QMetaObject::invokeMethod(
      app,
      [this, request] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
          // Needs no lock, since this block runs only on the application's thread.
          static bool told = false;
          if (!told)
            std::fprintf(stderr, "notifications: no session bus; \"%s\" is not shown\n",
                         qPrintable(request.identifier));
          told = true;
          return;
        }
        listen();
        // An id of 0 asks for a new notice. If the first add is answered with 12, the next add
        // under that identifier sends 12 and takes over that notice.
        quint32 replaces = 0;
        {
          QMutexLocker lock(&mutex_);
          replaces = delivered_.value(request.identifier, 0);
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        // The "default" action makes a click on the notice an activation.
        call << applicationName_ << replaces << QString() << request.title << request.body
             << QStringList{QStringLiteral("default"), QString()}
             << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("com.plenvik424.mac")}}
             << qint32(-1);
        auto* watcher =
            new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
        const QString identifier = request.identifier;
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                         [this, identifier](QDBusPendingCallWatcher* w) {
                           QDBusPendingReply<quint32> reply = *w;
                           // An error reply leaves the earlier id in place.
                           if (reply.isValid()) {
                             QMutexLocker lock(&mutex_);
                             delivered_.insert(identifier, reply.value());
                           }
                           // The watcher is still emitting finished here, so it is deleted later
                           // from the event loop.
                           w->deleteLater();
                         });
      },
      Qt::QueuedConnection);
}

}  // namespace platform::notifications

#include "notifications.moc"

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

DesktopNotificationCenter::DesktopNotificationCenter(QString applicationName)
    : applicationName_(std::move(applicationName)) {}

void DesktopNotificationCenter::add(const NotificationRequest& request) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // D-Bus calls are made on the application's thread.
  QMetaObject::invokeMethod(app, [this, request] {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      static bool told = false;
      if (!told) std::fprintf(stderr, "notifications: no session bus; \"%s\" is not shown\n", qPrintable(request.identifier));
      told = true;
      return;
    }
    quint32 replaces = 0;
    {
      QMutexLocker lock(&mutex_);
      replaces = delivered_.value(request.identifier, 0);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << applicationName_ << replaces << QString() << request.title << request.body << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("com.plenvik424.mac")}} << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    const QString identifier = request.identifier;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, identifier](QDBusPendingCallWatcher* w) {
      QDBusPendingReply<quint32> reply = *w;
      if (reply.isValid()) {
        QMutexLocker lock(&mutex_);
        delivered_.insert(identifier, reply.value());
      }
      w->deleteLater();
    });
  }, Qt::QueuedConnection);
}

}  // namespace platform::notifications

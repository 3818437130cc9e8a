// Desktop notifications against a fake notification service on a private session bus
// (the test runs under dbus-run-session, never on the real desktop's bus).

#include "platform/notifications/notifications.h"

#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

// Stands in for the desktop's notification service: Q_CLASSINFO gives its slots the standard
// interface name, and each call is recorded for the test to look at.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    QString app;
    uint replaces;
    QString summary;
    QString body;
  };
  // Filled as the D-Bus calls are delivered, some time after the center was asked, so the tests
  // wait for an entry before they read it.
  QList<Shown> shown;
  QList<uint> closed;

 public Q_SLOTS:
  void CloseNotification(uint id) { closed.append(id); }
  // Qt matches an incoming call to a slot by its parameter types, so the unused icon, actions,
  // hints and time-out must stay in the signature.
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap&, int) {
    shown.append({app, replaces, summary, body});
    // The entry is appended first, so the first notice gets 40 + 1 = 41. An id is never 0 here,
    // because 0 in replaces means a new notice; a replacement keeps the id it was given.
    return replaces ? replaces : static_cast<uint>(40 + shown.size());
  }
};

// The fake service registered on the private session bus for each test.
class DesktopNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.isConnected()) {
      if (qEnvironmentVariableIsSet("PLENVIK_EXPECT_SESSION_BUS"))
        FAIL() << "no session bus under dbus-run-session";
      GTEST_SKIP() << "runs under dbus-run-session";
    }
    // The object is registered before the name, so whoever sees the name on the bus also finds the
    // object behind it.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped the test, when there is no connection to release
    // anything from.
    if (bus.isConnected()) {
      bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
  }

  // This is the connection shared by the whole process, so a name left registered would outlast
  // the fixture.
  QDBusConnection bus = QDBusConnection::sessionBus();
  FakeNotificationService service;
};

TEST_F(DesktopNotifications, ReachTheNotificationServiceAndReplaceByIdentifier) {
  platform::notifications::DesktopNotificationCenter center(QStringLiteral("Plenvik"));
  center.add(
      {QStringLiteral("vpn_helper_unavailable"), QStringLiteral("Title"), QStringLiteral("Body")});
  ASSERT_TRUE(testsupport::waitFor([&] { return service.shown.size() == 1; }));
  EXPECT_EQ(service.shown[0].app, "Plenvik");
  EXPECT_EQ(service.shown[0].summary, "Title");
  EXPECT_EQ(service.shown[0].body, "Body");
  EXPECT_EQ(service.shown[0].replaces, 0u);
  // The same identifier again replaces the notice it showed.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return center.serverId(QStringLiteral("vpn_helper_unavailable")) == 41u; }));
  // The wait above matters: the service records a call before its reply reaches the center, and
  // until the center knows id 41 it has nothing to pass as replaces.
  center.add(
      {QStringLiteral("vpn_helper_unavailable"), QStringLiteral("Again"), QStringLiteral("Body")});
  ASSERT_TRUE(testsupport::waitFor([&] { return service.shown.size() == 2; }));
  EXPECT_EQ(service.shown[1].replaces, 41u);
}

TEST_F(DesktopNotifications, AClickIsAnActivationAndRemovalClosesTheNotice) {
  platform::notifications::DesktopNotificationCenter center(QStringLiteral("Plenvik"));
  QStringList activated;
  center.setActivationHandler([&](const QString& identifier) { activated << identifier; });
  center.add({QStringLiteral("local-5"), QStringLiteral("News"), QStringLiteral("Body")});
  ASSERT_TRUE(
      testsupport::waitFor([&] { return center.serverId(QStringLiteral("local-5")) != 0; }));
  const uint id = center.serverId(QStringLiteral("local-5"));

  // Plays the service's part when the user clicks: the signal carries the server's id, which the
  // center has to turn back into "local-5".
  auto emitSignal = [&](const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    bus.send(signal);
  };
  // Signals from one sender arrive in order, so once "default" has activated the notice, "other"
  // has been handled too. A single entry in the list thus shows that it was ignored.
  emitSignal(QStringLiteral("other"));
  emitSignal(QStringLiteral("default"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !activated.isEmpty(); }));
  EXPECT_EQ(activated, QStringList{"local-5"}) << "only the default action activates";

  center.remove(QStringLiteral("local-5"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !service.closed.isEmpty(); }));
  EXPECT_EQ(service.closed, QList<uint>{id});
}

}  // namespace

#include "notifications_test.moc"

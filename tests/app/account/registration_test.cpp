/*
 * Checks how the app registers its installation with the accounts backend: the type new, update or
 * none worked out from the stored version text, the analytics event, and the rewriting of that
 * text. The fixture reads the stored text, the running version and the backend's newest
 * registration, and the tests compare them around calls to app::registerDevice. The stored text
 * moves on only after a registration succeeds, so a failed one is tried again with the same type.
 */
#include "account_world.h"

#include "app/account/account.h"
#include "app/account/device_registration.h"
#include "app/core/clock.h"
#include "app/core/service_locator.h"
#include "app/shell/shell_services.h"

#include <gtest/gtest.h>

namespace accounttest {
namespace {

class DeviceRegistrationTest : public AccountWorld {
 protected:
  std::optional<QString> storedVersion() const {
    return prefs->getString(QStringLiteral("version"));
  }
  QString current() const {
    return app::service<app::RemoteConfig>().version() + "+" +
           app::service<app::RemoteConfig>().build();
  }
  // The newest registration is the one of interest, as a test may make several. With none recorded
  // the result is a null Json.
  Json registration() const {
    const Json list = accounts()["registrations"];
    return list.empty() ? Json() : list.back();
  }
};

// The stored text is version and build joined by a plus sign. Build 56 against 57 is an update,
// and so is the same build under another version. A text without a build, or with one that is not
// a number such as "x", gives no type.
TEST_F(DeviceRegistrationTest, TypeFromTheStoredVersion) {
  struct Case {
    std::optional<QString> stored;
    QString version, build;
    std::optional<QString> type;
  } cases[] = {
      {std::nullopt, "1.4.2", "57", "new"},
      {"1.4.1+57", "1.4.2", "57", "update"},
      {"1.4.2+56", "1.4.2", "57", "update"},
      {"1.4.2+57", "1.4.2", "57", std::nullopt},
      {"1.4.2", "1.4.2", "57", std::nullopt},
      {"1.4.3+10", "1.4.2", "57",
       "update"},  // a smaller stored build counts, whatever the versions
      {"1.4.2+x", "1.4.2", "57", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::registrationType(c.stored, c.version, c.build), c.type)
        << c.stored.value_or("<none>").toStdString();
}

TEST_F(DeviceRegistrationTest, NewOnFirstRunThenUpdateAfterAnUpgrade) {
  awaitDone(app::registerDevice(*api));
  EXPECT_EQ(registration()["type"], "new");
  EXPECT_EQ(registration()["bundleId"], app::service<app::RemoteConfig>().bundleId().toStdString());
  EXPECT_EQ(storedVersion(), current());
  ASSERT_EQ(events(QStringLiteral("first_open_hub_connected_new")).size(), 1);

  // Same version and build: no type, no event.
  awaitDone(app::registerDevice(*api));
  EXPECT_TRUE(registration()["type"].is_null()) << registration().dump();
  // The request still goes out, but the event belongs to a rewriting of the stored text, and here
  // the text is already right.
  EXPECT_EQ(events(QStringLiteral("first_open_hub_connected_null")).size(), 0);

  // An older version was stored: the upgrade is reported as "update".
  await(prefs->setString(QStringLiteral("version"), QStringLiteral("0.9.0+1")));
  awaitDone(app::registerDevice(*api));
  EXPECT_EQ(registration()["type"], "update");
  EXPECT_EQ(storedVersion(), current());
  EXPECT_EQ(events(QStringLiteral("first_open_hub_connected_update")).size(), 1);

  // A stored version without a build: no type, but the text is rewritten and the event ends in
  // null.
  await(prefs->setString(QStringLiteral("version"), app::service<app::RemoteConfig>().version()));
  awaitDone(app::registerDevice(*api));
  EXPECT_EQ(storedVersion(), current());
  EXPECT_EQ(events(QStringLiteral("first_open_hub_connected_null")).size(), 1);
}

TEST_F(DeviceRegistrationTest, TheStartUpScreenRegistersThroughTheAccountsSteps) {
  // This puts the DeviceSteps into the locator, so it has to run before deviceSteps() is used.
  app::registerAccount(app::ServiceLocator::instance());
  ASSERT_TRUE(app::ServiceLocator::instance().find<app::DeviceSteps>());
  awaitDone(app::deviceSteps()->registerDevice());
  EXPECT_EQ(registration()["type"], "new");
}

TEST_F(DeviceRegistrationTest, AFailedRegistrationKeepsTheStoredVersion) {
  await(prefs->setString(QStringLiteral("version"), QStringLiteral("0.9.0+1")));
  devstack::HostFault fault;
  fault.kind = QStringLiteral("status");
  fault.status = 500;
  host(hub(0))->setFault(fault);
  awaitDone(app::registerDevice(*api), app::Milliseconds(500));
  // Had the new version been stored despite the failure, the next start would find nothing to
  // report and the update would be lost.
  EXPECT_EQ(storedVersion(), QStringLiteral("0.9.0+1"));
  EXPECT_TRUE(events(QStringLiteral("first_open_hub_connected_update")).empty());

  // The next start tries again with the same type.
  host(hub(0))->clearFaults();
  awaitDone(app::registerDevice(*api));
  EXPECT_EQ(registration()["type"], "update");
  EXPECT_EQ(storedVersion(), current());
}

// The answered id has an acceptable form, yet the app keeps its own, because adopting is switched
// off as a whole. The form check refuses 65 characters, a space, and the id already in use.
TEST_F(DeviceRegistrationTest, TheServersDeviceIdIsNeverAdopted) {
  const QString mine = app::service<app::AppConfigService>().deviceId;
  accountsControl("register", Json{{"device_answer", "server-chosen.id_1"}});
  awaitDone(app::registerDevice(*api));
  EXPECT_EQ(app::service<app::AppConfigService>().deviceId, mine);
  EXPECT_TRUE(app::isAdoptableDeviceId(QStringLiteral("server-chosen.id_1")));
  EXPECT_FALSE(app::isAdoptableDeviceId(QString(65, QLatin1Char('a'))));
  EXPECT_FALSE(app::isAdoptableDeviceId(QStringLiteral("has space")));
  EXPECT_FALSE(app::isAdoptableDeviceId(mine));
  EXPECT_FALSE(app::serverDeviceIdAllowed());
}

}  // namespace
}  // namespace accounttest

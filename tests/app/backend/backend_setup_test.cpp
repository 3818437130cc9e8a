// The backend's classes behind the start-up's registrations, and the trusted root.

#include "../core/core_fixture.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/backend_setup.h"
#include "app/backend/host_state.h"
#include "app/backend/tunnel_http_client.h"
#include "app/core/analytics.h"
#include "app/core/connection_state.h"
#include "app/core/package_info.h"
#include "app/core/parental_lock.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_setup.h"

#include "app/core/service_locator.h"
#include "platform/keychain/memory_store.h"

#include <QSslConfiguration>

namespace {

// Runs the start-up against in-memory stores and checks which services it registers and in what
// order, then checks how the trusted root is added. SetUp replaces the preference sources and the
// secure store factory before a test body runs, since the start-up makes its stores through them.
// The root test works on Qt's default SSL configuration, which is shared by the whole process, so
// its counts are relative.
class BackendSetup : public coretest::CoreWorld {
 protected:
  void SetUp() override {
    CoreWorld::SetUp();
    givePreferenceSources([] { return std::make_unique<platform::MemoryPreferences>(); });
    // Every request for a store gets the same object, whatever its options. The lambda captures
    // the fixture, so it must not be called after the fixture is gone.
    platform::setSecureStoreFactory([this](const platform::KeychainOptions&) { return secure; });
  }
  std::shared_ptr<platform::MemorySecureStore> secure =
      std::make_shared<platform::MemorySecureStore>();
};

TEST_F(BackendSetup, TheStartUpMakesTheBackendsClassesInItsOwnOrder) {
  // Has to come before the start-up. It does not create the client yet: the list below shows
  // ApiClient registered after PackageInfo, in the middle of the start-up.
  app::registerBackend(app::ServiceLocator::instance());
  complete(app::setUpLoggingAndServices());
  auto& locator = app::ServiceLocator::instance();
  // The world's doubles (the inline log flush, the recording tray, the preference sources),
  // then the start-up's services in their order.
  const std::vector<std::type_index> expected = {
      typeid(app::LogFlushRunner),        typeid(app::TrayService),
      typeid(app::PreferenceSources),     typeid(app::PreferenceStore),
      typeid(app::PackageInfo),           typeid(app::ApiClient),
      typeid(app::TunnelAwareHttpClient), typeid(app::AnalyticsService),
      typeid(app::ConnectionService),     typeid(app::ParentalLockService),
      typeid(app::SecureStoreOptions),    typeid(app::RemoteLogAgent)};
  // Compares the whole list, so an added, missing or moved service fails here.
  EXPECT_EQ(locator.registrationOrder(), expected);
  EXPECT_TRUE(std::dynamic_pointer_cast<app::BackendApiClient>(locator.get<app::ApiClient>()));
  EXPECT_EQ(app::backendApi(), locator.get<app::ApiClient>());
  auto http = app::tunnelAwareHttpClient();
  EXPECT_EQ(http->baseUrl(), "https://chat-test.plenvik.invalid");
  // The client reads the flag at each baseUrl() call: the same object changes its address without
  // being made again.
  app::service<app::HostState>().isKnownHub = true;
  EXPECT_EQ(http->baseUrl(), "https://chat.plenvik.invalid")
      << "the production address while a known hub is in use";
  QString missing;
  EXPECT_TRUE(coretest::inOrder(
      lines(), {"SDpgc", "RSc", "ir PS", "ir PI", "ir A", "ir FSS", "ir NRA", "Iarc"}, &missing))
      << missing.toStdString();
}

TEST_F(BackendSetup, TheTrustedRootJoinsTheDefaultTrustOnce) {
  const qsizetype before = QSslConfiguration::defaultConfiguration().caCertificates().size();
  app::installTrustedRoot();
  const auto after = QSslConfiguration::defaultConfiguration().caCertificates();
  // The count may stay the same, because the platform's own store can already hold the root.
  EXPECT_LE(after.size(), before + 1);
  bool hasRoot = false;
  for (const QSslCertificate& c : after)
    hasRoot = hasRoot ||
              c.subjectInfo(QSslCertificate::CommonName).contains(QStringLiteral("ISRG Root X2"));
  EXPECT_TRUE(hasRoot);
  app::installTrustedRoot();
  EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates().size(), after.size())
      << "already trusted: quiet";
  // A setting that is no certificate must raise an error instead of leaving the root out quietly.
  platform::Settings::instance().set(QStringLiteral("backend.trusted_root"), "not a certificate");
  EXPECT_THROW(app::installTrustedRoot(), app::TlsError);
}

}  // namespace

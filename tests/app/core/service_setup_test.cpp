// The service registrations: their order and readiness, the analytics back end's rule, the
// parental-lock reconciliation, the IP-facts cache and the keychain account of the options.

#include "core_fixture.h"

#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/connection_state.h"
#include "app/core/package_info.h"
#include "app/core/parental_lock.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/standin_services.h"

#include "platform/keychain/memory_store.h"

#include <QSignalSpy>

namespace {

using app::Milliseconds;
using app::ServiceLocator;
using Op = platform::MemorySecureStore::Op;

// The factories given out here read `preset` and `secure` when they are called, not when they are
// installed. A test can therefore change both members up to the moment it calls setUp().
class ServiceSetupTest : public coretest::CoreWorld {
 protected:
  void SetUp() override {
    CoreWorld::SetUp();
    useMemoryPreferences();
    // Hands out whatever `secure` points to at the time of the call and records the account asked
    // for, so a test can see which account the start-up chose.
    platform::setSecureStoreFactory([this](const platform::KeychainOptions& options) {
      accounts << options.account;
      return secure;
    });
  }
  // Runs the start-up under test. It differs from the framework's SetUp() only in case, and is
  // called by each test itself once its starting state is in place.
  void setUp() { complete(app::setUpLoggingAndServices()); }
  // The platform store is in memory, made from `preset`.
  void useMemoryPreferences() {
    givePreferenceSources([this] {
      auto store = std::make_unique<platform::MemoryPreferences>();
      // A copy: later changes to `preset` do not reach a store already made.
      store->values = preset;
      // Taken before the return moves ownership away. The pointer does not own the store, so it
      // may be used only while the store's owner keeps it, and it moves on when another store is
      // made.
      platformPrefs = store.get();
      return store;
    });
  }
  ServiceLocator& locator = ServiceLocator::instance();
  std::map<std::string, Json> preset;
  platform::MemoryPreferences* platformPrefs = nullptr;
  std::shared_ptr<platform::MemorySecureStore> secure =
      std::make_shared<platform::MemorySecureStore>();
  QStringList accounts;
};

TEST_F(ServiceSetupTest, EveryServiceIsRegisteredInOrderAndReady) {
  setUp();
  // The world's doubles (the inline log flush, the recording tray, the preference sources),
  // then the start-up's services in their order.
  const std::vector<std::type_index> expected = {
      typeid(app::LogFlushRunner),        typeid(app::TrayService),
      typeid(app::PreferenceSources),     typeid(app::PreferenceStore),
      typeid(app::PackageInfo),           typeid(app::ApiClient),
      typeid(app::TunnelAwareHttpClient), typeid(app::AnalyticsService),
      typeid(app::ConnectionService),     typeid(app::ParentalLockService),
      typeid(app::SecureStoreOptions),    typeid(app::RemoteLogAgent)};
  EXPECT_EQ(locator.registrationOrder(), expected);
  EXPECT_EQ(app::startupStage(), 9.0);
  EXPECT_TRUE(locator.isReady<app::RemoteLogAgent>());
  // Compares pointers: the agent must hold the very instance the locator gives out, not one of its
  // own.
  EXPECT_EQ(locator.get<app::RemoteLogAgent>()->connection, locator.get<app::ConnectionService>());
  auto http = locator.get<app::TunnelAwareHttpClient>();
  EXPECT_EQ(http->timeout, Milliseconds(30000));
  EXPECT_EQ(http->baseUrl(), "https://chat-test.plenvik.invalid")
      << "not a known hub: the test address";
  EXPECT_EQ(app::chatBaseUrl(), "") << "no chat registered, no chat base";
  QString missing;
  EXPECT_TRUE(coretest::inOrder(
      lines(), {"SDpgc", "RSc", "ir PS", "ir PI", "v 1.0.0+1", "ir A", "ir FSS", "ir NRA", "Iarc"},
      &missing))
      << missing.toStdString();
}

TEST_F(ServiceSetupTest, APackageOutsideTheOptionsTableHasNoAnalyticsBackEnd) {
  // The table is keyed by package name. With com.other as its one entry, the running package finds
  // no options.
  platform::Settings::instance().set(QStringLiteral("analytics.platform_options"),
                                     Json{{"com.other", Json::object()}});
  setUp();
  EXPECT_FALSE(locator.get<app::AnalyticsService>()->hasBackend());
  EXPECT_TRUE(lines().contains("ir A"));
  EXPECT_FALSE(app::service<app::AnalyticsPlatform>().isInitialized());
}

TEST_F(ServiceSetupTest, OurPackageWritesAnalyticsToItsLocalFile) {
  setUp();
  auto analytics = locator.get<app::AnalyticsService>();
  ASSERT_TRUE(analytics->hasBackend());
  analytics->logEvent("scheduled_process_run");
  // Read straight after logEvent() with no wait between, so the event has to be in the file when
  // that call returns.
  const QString text = testsupport::readText(QDir(appDataDir()).filePath("analytics.jsonl"));
  EXPECT_TRUE(text.contains("\"name\":\"scheduled_process_run\"")) << text.toStdString();
  EXPECT_TRUE(text.contains("\"name\":\"type\"")) << "the user type was cleared at creation";
}

TEST_F(ServiceSetupTest, TheParentalLockIsReconciledBetweenItsTwoPlaces) {
  // If either place says on, both end up on: secure "false" with preference true gives "true" and
  // true. With both absent, "false" is written to the secure store. When the secure store cannot
  // be read, neither place is changed and the lock reports off, even though the stored value is
  // "true".
  struct Case {
    const char* name;
    std::optional<QString> secureBefore;
    std::optional<bool> preferenceBefore;
    bool failReads;
    std::optional<QString> secureAfter;
    bool preferenceAfter;
    bool enabled;
  } cases[] = {
      {"secure absent, preference on", {}, true, false, QString("true"), true, true},
      {"both absent", {}, {}, false, QString("false"), false, false},
      {"secure on, preference off", QString("true"), false, false, QString("true"), true, true},
      {"secure off, preference on", QString("false"), true, false, QString("true"), true, true},
      {"both off", QString("false"), false, false, QString("false"), false, false},
      {"a failing read changes nothing", QString("true"), false, true, QString("true"), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's services so that this one is a first start. The preference sources
    // are themselves a locator service, so they have to be given again afterwards.
    emptyLocator();
    useMemoryPreferences();
    secure = std::make_shared<platform::MemorySecureStore>();
    // Put in directly in its encrypted form, since plain "true" would not decrypt and would count
    // as unreadable.
    if (c.secureBefore)
      secure->items.insert("parentalLockEnabled", app::encryptWithAppKey(*c.secureBefore));
    // -1 fails reads without end; a small count could be used up by the retries, and a later
    // attempt would succeed.
    if (c.failReads) secure->failNext(Op::Read, -1);
    preset.clear();
    if (c.preferenceBefore) preset["parentalLockEnabled"] = *c.preferenceBefore;
    setUp();
    auto lock = locator.get<app::ParentalLockService>();
    EXPECT_EQ(lock->isEnabled(), c.enabled);
    // The count check comes first because operator[] would insert a null entry for an absent key,
    // and get<bool>() throws on null. An absent preference counts as off here.
    EXPECT_EQ(platformPrefs->values.count("parentalLockEnabled")
                  ? platformPrefs->values["parentalLockEnabled"].get<bool>()
                  : false,
              c.preferenceAfter);
    // Looks at the raw items, not through a read, so the case with failing reads can be checked
    // too. An absent key gives an empty string, which is turned into nullopt.
    const QString stored = secure->items.value("parentalLockEnabled");
    EXPECT_EQ(
        stored.isEmpty() ? std::nullopt : std::optional<QString>(app::decryptWithAppKey(stored)),
        c.secureAfter);
  }
}

TEST_F(ServiceSetupTest, TheConnectionStateStartsDown) {
  setUp();
  auto connection = locator.get<app::ConnectionService>();
  EXPECT_EQ(connection->internetState(), 0);
  EXPECT_FALSE(connection->tunnelUp());
  EXPECT_EQ(connection->state(), app::ConnectionService::State::Down);
}

TEST_F(ServiceSetupTest, TheSecureStoreAccountFollowsTheBrandWhenTheOptionsAreMade) {
  // The account name is built from this preference, so the preferences must be loaded before the
  // options are made: "tivara" gives "tivara_app_config_service".
  preset["app"] = "tivara";
  setUp();
  EXPECT_EQ(locator.get<app::SecureStoreOptions>()->options().account, "tivara_app_config_service");
  EXPECT_TRUE(accounts.contains("tivara_app_config_service"));
}

// Adds nothing to its base; its type alone lets the test tell it from the default service.
class TunnelService : public app::ConnectionService {};

TEST_F(ServiceSetupTest, UpperFoldersSupplyTheirOwnServices) {
  // Has to be replaced before setUp(), which calls it. The service is still looked up as
  // ConnectionService, and the cast shows which class was made.
  app::serviceFactories().connectionService = [] { return std::make_shared<TunnelService>(); };
  setUp();
  EXPECT_TRUE(std::dynamic_pointer_cast<TunnelService>(locator.get<app::ConnectionService>()));
}

TEST_F(ServiceSetupTest, ARepeatedSetUpReloadsThePreferencesAndRegistersAgain) {
  setUp();
  // Holding this pointer keeps the first service alive, so the second cannot be given the same
  // address and the comparison below stays meaningful.
  auto firstAnalytics = locator.get<app::AnalyticsService>();
  setUp();
  EXPECT_TRUE(coretest::inOrder(lines(), {"Iarc", "SDpgc", "Ir:S", "Irc:S", "RSc", "Iarc"}));
  // The first set-up counts no reload. The second reloads the store that already exists, which is
  // why platformPrefs still sees it.
  EXPECT_EQ(platformPrefs->reloads, 1);
  EXPECT_NE(locator.get<app::AnalyticsService>(), firstAnalytics)
      << "registered again in place of the earlier one";
  EXPECT_EQ(app::startupStage(), 9.0);
}

}  // namespace

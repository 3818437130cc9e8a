// The installation's values, read on first use, and the truth test of remote flags.

#include "core_fixture.h"

#include "app/core/app_config.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"

namespace {

using app::AppConfigService;

class AppConfigTest : public coretest::CoreWorld {
 protected:
  void SetUp() override {
    // The base set-up empties the locator, so it has to run before the store is registered, or the
    // store would be dropped again.
    CoreWorld::SetUp();
    auto platformStore = std::make_unique<platform::MemoryPreferences>();
    // The raw pointer is taken before ownership moves into the preference store. It lets a test
    // change stored values behind the store's back, and is valid while the store lives.
    platformPrefs = platformStore.get();
    app::ServiceLocator::instance().registerSingleton(
        std::make_shared<app::PreferenceStore>(std::move(platformStore)));
  }
  platform::MemoryPreferences* platformPrefs = nullptr;
  // The process object of the test, made after the set-up reset the locator.
  AppConfigService& config() { return app::service<AppConfigService>(); }
};

TEST_F(AppConfigTest, IsTruthy) {
  // Letter case is ignored, but blanks are not trimmed: "YES" holds and " yes" does not. Of the
  // numbers here only 1 holds; 2 is false.
  struct Case {
    QVariant value;
    bool truthy;
  } cases[] = {{QVariant(), false}, {true, true},     {"YES", true}, {"On", true},     {1, true},
               {"1", true},         {" yes", false},  {"0", false},  {"false", false}, {"", false},
               {false, false},      {"true ", false}, {2, false}};
  for (const auto& c : cases)
    EXPECT_EQ(app::isTruthy(c.value), c.truthy) << c.value.toString().toStdString();
  EXPECT_TRUE(app::isTruthy(Json(true)));
  EXPECT_TRUE(app::isTruthy(Json(1)));
  EXPECT_TRUE(app::isTruthy(Json("on")));
  EXPECT_FALSE(app::isTruthy(Json()));
  EXPECT_FALSE(app::isTruthy(std::optional<QString>()));
}

TEST_F(AppConfigTest, BrandChannelAndSourceComeFromTheirPreferences) {
  // The values are put in place before the first call to config(), because each is read on first
  // use and then kept.
  platformPrefs->values["app"] = "";
  platformPrefs->values["resetChannel"] = "macappstore";
  EXPECT_EQ(config().brand(), "") << "a stored empty text stays empty";
  EXPECT_EQ(config().channel(), "macappstore");
  EXPECT_EQ(config().source(), "plenvik");
  platformPrefs->values["resetChannel"] = "later";
  EXPECT_EQ(config().channel(), "macappstore") << "kept from the first read";
  // A setter replaces the kept value, which a change in the platform store no longer does.
  config().setChannel("assigned");
  EXPECT_EQ(config().channel(), "assigned");
  // The name is the brand followed by "_app_config_service", so the empty brand leaves a leading
  // underscore.
  EXPECT_EQ(app::appConfigAccountName(), "_app_config_service");
  config().setBrand("tivara");
  EXPECT_EQ(app::appConfigAccountName(), "tivara_app_config_service");
}

TEST_F(AppConfigTest, StoreBuildsAreKnownByBundleIdAndChannel) {
  EXPECT_EQ(app::service<app::RemoteConfig>().bundleId(), "com.plenvik424.mac");
  config().setChannel("macappstore");
  EXPECT_FALSE(config().isStoreBuild()) << "the desktop bundle has no row";
  // A store build needs a row for the bundle id whose channel equals the current one. The channel
  // was set before the row existed, and the answer still changes, so it is worked out at each
  // call.
  platform::Settings::instance().set(QStringLiteral("app.store_builds"),
                                     Json{{"com.plenvik424.mac", "macappstore"}});
  EXPECT_TRUE(config().isStoreBuild());
  config().setChannel("plenvik");
  EXPECT_FALSE(config().isStoreBuild());
}

TEST_F(AppConfigTest, PlatformFacts) {
  EXPECT_TRUE(AppConfigService::isDesktop);
  EXPECT_FALSE(AppConfigService::isMobile);
  // The trailing slash lets a file name be appended directly.
  EXPECT_TRUE(AppConfigService::executableFolder().endsWith('/'));
  EXPECT_FALSE(config().osVersion().isEmpty());
  EXPECT_EQ(app::service<app::RemoteConfig>().version(), "1.0.0");
  EXPECT_EQ(app::service<app::RemoteConfig>().language, "en");
}

}  // namespace

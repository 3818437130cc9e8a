/*
 * Resets the service locator first and only then the individual services and statics, so the later
 * lookups go through an already reset locator. It runs straight through without waiting for
 * anything.
 */
#include "core_state.h"

#include "analytics.h"
#include "app_config.h"
#include "app_status.h"
#include "brand_assets.h"
#include "locale_model.h"
#include "preference_store.h"
#include "secure_store.h"
#include "service_locator.h"
#include "service_setup.h"
#include "session_trail.h"
#include "user_state.h"

namespace app {

void resetCoreStateForTests() {
  ServiceLocator::instance().reset();
  service<SessionTrail>().reset();
  resetRecentlyLockedForTests();
  PreferenceStore::resetForTests();
  PreferenceStore::setPlatformOpener({});
  PreferenceStore::setFallbackStoreForTests({});
  service<AppConfigService>().reset();
  service<RemoteConfig>().reset();
  service<AppStatusNotifier>().reset();
  AnalyticsPlatform::setInitializerForTests({});
  AnalyticsPlatform::reset();
  resetServerContext();
  resetSecureStoreFingerprints();
  setCurrentThemeWord(std::nullopt);
  // Assigning a default-built value replaces the whole set at once, so no factory installed for an
  // earlier start-up survives.
  serviceFactories() = ServiceFactories{};
}

}  // namespace app

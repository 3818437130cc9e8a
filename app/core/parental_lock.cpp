/*
 * Takes the flag from the preference at construction, so isEnabled() can answer before the secure
 * value has been read. reconcile() then compares the two and rewrites whichever one is off. It
 * emits changed() only when the secure value turns the lock on.
 */
#include "parental_lock.h"

#include "app_config.h"
#include "core_settings.h"
#include "preference_store.h"
#include "secure_store.h"

namespace app {

ParentalLockService::ParentalLockService(std::shared_ptr<PreferenceStore> preferences)
    : preferences_(std::move(preferences)) {
  try {
    enabled_ = preferences_ && preferences_->get(pref::kParentalLockEnabled);
  } catch (const PreferenceTypeError&) {
    enabled_ = false;
  }
}

QCoro::Task<> ParentalLockService::reconcile() {
  if (!preferences_) co_return;
  try {
    const bool preference = preferences_->get(pref::kParentalLockEnabled);
    // A read that fails is not an absent value: it must not overwrite a stored "true".
    SecureStorePtr locatorStore;
    const std::optional<QString> secure =
        co_await secureStoreRead(pref::kParentalLockEnabled.key, locatorStore, true);
    // With nothing stored yet, or an empty text, the preference seeds the secure value, whether it
    // is on or off.
    if (!secure || secure->isEmpty()) {
      std::optional<QString> text = preference ? QStringLiteral("true") : QStringLiteral("false");
      co_await secureStoreWrite(pref::kParentalLockEnabled.key, std::move(text));
      co_return;
    }
    const bool secureOn = isTruthy(secure);
    if (secureOn == preference) co_return;
    if (secureOn) {
      // Set before the save is awaited, so isEnabled() is already true if saving is slow or
      // throws.
      enabled_ = true;
      co_await preferences_->set(pref::kParentalLockEnabled, true);
      Q_EMIT changed();
    } else {
      std::optional<QString> on = QStringLiteral("true");
      co_await secureStoreWrite(pref::kParentalLockEnabled.key, std::move(on));
    }
  } catch (...) {
    // Reconciliation never fails the start-up.
  }
}

}  // namespace app

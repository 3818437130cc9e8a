#include "preference_store.h"

#include "service_locator.h"
#include "startup.h"

namespace app {

bool PreferenceStore::getBool(const QString& key, bool fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->toBool();
}

void PreferenceStore::setBool(const QString& key, bool value) { values_.insert(key, value); }

QString PreferenceStore::getString(const QString& key, const QString& fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->toString();
}

void PreferenceStore::setString(const QString& key, const QString& value) { values_.insert(key, value); }

QCoro::Task<> initPreferenceStore() {
  auto& locator = ServiceLocator::instance();
  if (locator.isRegistered<PreferenceStore>()) {
    setStartupStage(4.0);
    co_await locator.awaitReady(typeid(PreferenceStore));
    setStartupStage(5.0);
    setStartupStage(6.0);
    co_return;
  }
  setStartupStage(3.0);
  locator.registerSingleton(std::make_shared<PreferenceStore>());
}

}  // namespace app

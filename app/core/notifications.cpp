#include "notifications.h"

#include "preference_store.h"
#include "service_locator.h"

namespace app {

namespace {

class NoNotifications final : public LocalNotifications {
 public:
  QCoro::Task<std::optional<bool>> initialize(std::function<void(QString)>) override { co_return true; }
};

std::unique_ptr<LocalNotifications>& facility() {
  static std::unique_ptr<LocalNotifications> f;
  return f;
}

std::optional<bool> g_initResult;

}  // namespace

LocalNotifications& localNotifications() {
  auto& f = facility();
  if (!f) f = std::make_unique<NoNotifications>();
  return *f;
}

void setLocalNotifications(std::unique_ptr<LocalNotifications> f) { facility() = std::move(f); }

std::optional<bool> notificationInitResult() { return g_initResult; }

void resetNotificationInitForTests() { g_initResult.reset(); }

QCoro::Task<> initNotifications(bool force) {
  if (g_initResult.value_or(false)) co_return;
  if (!force) {
    auto prefs = ServiceLocator::instance().find<PreferenceStore>();
    bool agreed = false;
    try {
      agreed = prefs && prefs->getBool(QStringLiteral("privacyPolicyAgreed")).value_or(false);
    } catch (const PreferenceTypeError&) {
      agreed = false;
    }
    if (!agreed) co_return;
  }
  try {
    const std::optional<bool> answer = co_await localNotifications().initialize(handleNotificationTap);
    g_initResult = answer.value_or(false);
  } catch (...) {
    // Left unchanged, so a later call tries again.
  }
}

QCoro::Task<> handleLaunchNotification() { co_return; }

void handleNotificationTap(const QString&) {}

}  // namespace app

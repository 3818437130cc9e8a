/*
 * Sets up one client and plays its counterpart by calling the backend's state directly, so the
 * second device's steps do not pass through the client's own request path. Recorders are
 * registered before the account centre, and the user model is ready before a test body starts.
 * Tests switch the client's identity with useDevice and move a QR code along with secondDevice,
 * which reports refusals as text.
 */
#pragma once
// A world for the QR sign-in and account-maintenance operations: the account world with the
// account centre's user model, a recording tunnel and chat-token service, and helpers that act
// as the second device through the development backend's QR store.

#include "account_world.h"

#include "app/account/account_operations.h"
#include "app/account/sign_in_requests.h"
#include "app/account_centre/user_model.h"
#include "app/core/app_config.h"
#include "app/core/connection_state.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/standin_services.h"
#include "app/shell/state_providers.h"

namespace accounttest {

// Counts disconnects and, through the using-declaration, lets a test raise the tunnel flag itself.
class RecordingTunnel : public app::ConnectionService {
 public:
  using ConnectionService::storeTunnelUp;
  QCoro::Task<> disconnect() override {
    ++disconnects;
    // Done before the coroutine ends, so the tunnel already reads as down when the awaiting code
    // goes on.
    storeTunnelUp(false);
    co_return;
  }
  int disconnects = 0;
};

struct RecordingChatTokenService : app::ChatTokenService {
  int cleared = 0;
  void clear() override { ++cleared; }
};

class QrMaintenanceWorld : public AccountWorld {
 protected:
  // The order matters: the base world first, then the recorders, then the account centre that is
  // to find them, and last the model, awaited until it has loaded.
  void SetUp() override {
    AccountWorld::SetUp();
    tunnel = std::make_shared<RecordingTunnel>();
    app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(tunnel);
    chat = std::make_shared<RecordingChatTokenService>();
    app::ServiceLocator::instance().registerSingleton<app::ChatTokenService>(chat);
    app::registerAccountCentre(app::ServiceLocator::instance());
    state = &app::appUserModel();
    awaitDone(state->ready());
  }
  void TearDown() override { AccountWorld::TearDown(); }

  // Signs this device in with a password.
  void signInDemo(const char* name = kDemo, const char* password = kDemoPassword) {
    await(app::signInWithPassword(*state, QString::fromLatin1(password), std::nullopt,
                                  QString::fromLatin1(name)));
    // A fatal assertion inside a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(state->isSignedIn());
  }
  // Changes the identity in the configuration only; a session that already exists is left as it
  // is.
  void useDevice(const char* id) {
    app::service<app::AppConfigService>().deviceId = QString::fromLatin1(id);
  }

  // The failure message of an operation without a result that must fail.
  QString failureOfDone(QCoro::Task<> task) {
    // failureOf works on a task with a result, so the one without is wrapped first.
    return failureOf(coretest::detail::asDone(std::move(task)));
  }

  // The second device, as the backend's control plays it.
  devstack::QrStore& qr() { return stack->state().accountAreas.qr; }
  // The backend's own clock, which its QR calls below are given as the current time.
  qint64 now() { return stack->state().accountAreas.now(); }
  devstack::Account& demoAccount() {
    // Dereferenced unchecked: the demo account must exist.
    return *stack->state().accounts.findLogin(QString::fromLatin1(kDemo),
                                              QStringLiteral("username"));
  }
  // Returns the backend's refusal, empty when the step was accepted. The action "expire" has no
  // result of its own, and an unknown action does nothing and also returns the untouched default,
  // so a misspelt name is not reported.
  QString secondDevice(const char* action, const QString& qrToken, const char* account = kDemo) {
    devstack::QrToken* t = qr().find(qrToken);
    if (!t) return QStringLiteral("no such QR");
    // Looked up for each action, so the account must exist even for "login-request" and "expire",
    // which do not use it.
    devstack::Account& a = *stack->state().accounts.findLogin(QString::fromLatin1(account),
                                                              QStringLiteral("username"));
    const QString what = QString::fromLatin1(action);
    devstack::QrResult r;
    if (what == QLatin1String("scan")) r = qr().scanAs(*t, a, now());
    if (what == QLatin1String("approve") || what == QLatin1String("reject"))
      r = qr().confirmAs(*t, a, what, now());
    if (what == QLatin1String("login-request"))
      r = qr().loginRequest(t->text,
                            devstack::QrDevice::of(Json{{"device", "second-device-id"},
                                                        {"platform", "ios"},
                                                        {"device_name", "Second device"},
                                                        {"device_model", "DevPhone 1"}}),
                            now());
    if (what == QLatin1String("expire")) qr().expire(*t, now());
    return r.refusal;
  }

  // Borrowed from the application, not owned.
  app::AppUserModel* state = nullptr;
  std::shared_ptr<RecordingTunnel> tunnel;
  std::shared_ptr<RecordingChatTokenService> chat;
};

inline constexpr const char* kDeviceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kDeviceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

}  // namespace accounttest

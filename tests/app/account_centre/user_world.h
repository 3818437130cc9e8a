#pragma once
// A world for the user state and the owned plans: the backend world with the development
// backend in this process (its client.json applied, a host chosen), fresh state holders, a
// started router with a root context (so that session rejections show their dialog), and a
// connection service that records the tunnel commands it is asked for.

#include "app/account_centre/check_in.h"
#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/core/app_status.h"
#include "app/core/connection_state.h"
#include "app/core/models/record_text.h"
#include "app/core/secure_store.h"
#include "app/plans/owned_plans.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include "../backend/backend_world.h"
#include "app/core/service_locator.h"

#include <QStringList>

namespace usertest {

inline constexpr const char* kDemo = "demo";
inline constexpr const char* kDemoPassword = "plenvik-demo";

// Records the tunnel commands; the tunnel goes down when asked.
class RecordingConnection : public app::ConnectionService {
 public:
  using ConnectionService::storeTunnelUp;
  QCoro::Task<> disconnect() override {
    calls << QStringLiteral("disconnect");
    storeTunnelUp(false);
    co_return;
  }
  QCoro::Task<> sendTokenToNative() override {
    const app::UserRecord* user = app::userState().currentUser();
    calls << QStringLiteral("set_token:") + (user ? user->uid.value_or(QString()) : QString());
    co_return;
  }
  QStringList calls;
};

class RootContext : public QObject {};

class UserWorld : public backendtest::BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    resetHolders();
    connection = std::make_shared<RecordingConnection>();
    app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(connection);
    startStack();
    useHost(hub(0));
    app::AppRouter& router = app::service<app::AppRouter>();
    router.start();
    router.completeInit();
    router.setRootContext(&rootContext);
  }
  void TearDown() override {
    app::service<app::AppRouter>().setRootContext(nullptr);
    resetHolders();
    BackendWorld::TearDown();
  }
  static void resetHolders() { app::service<app::AppStatusNotifier>().reset(); }

  // A fresh user state, as after a restart: the holders are made again and the stored user is
  // read.
  app::AppUserModel& restart() {
    auto& locator = app::ServiceLocator::instance();
    locator.forget<app::UserModel>();
    locator.forget<app::AccessModel>();
    app::registerAccountCentre(app::ServiceLocator::instance());
    app::registerPlans(app::ServiceLocator::instance());
    app::AppUserModel& model = app::appUserModel();
    awaitDone(model.ready());
    return model;
  }
  app::AppUserModel& users() {
    if (!app::StateProvider<app::UserModel>::isCreated()) return restart();
    return app::appUserModel();
  }

  // Signs in on the backend as the client's sign-in does and gives the login token.
  QString signIn(const char* name = kDemo, const char* password = kDemoPassword,
                 const char* type = "username") {
    app::RequestOptions options;
    options.params =
        Json{{"name", name},         {"password", password}, {"type", type},
             {"device_model", "PC"}, {"device_name", "box"}, {"device_os_version", "Debian 12"}};
    const app::ApiResult result =
        await(api->request(QStringLiteral("/api/v3/user/signin"), options));
    EXPECT_EQ(result.data().value("status", std::string()), "ok") << result.value().dump();
    return backendtest::q(result.data()["token"].value("token", std::string()));
  }
  // Signs in and adopts the record through a status refresh with the device list.
  app::AppUserModel& signedIn(const char* name = kDemo, const char* password = kDemoPassword) {
    const QString token = signIn(name, password);
    app::AppUserModel& model = users();
    app::StatusRefreshOptions o;
    o.token = token;
    o.devices = true;
    await(model.refreshStatus(o));
    EXPECT_TRUE(model.isSignedIn());
    // The check-in status that the adoption of the new user asks for has its answer.
    until([this] { return !api->isInFlight(app::kCheckInStatusKey); });
    return model;
  }

  Json accountsControl(const QString& action, const Json& body) {
    return stack->state().accounts.control(action, body);
  }
  // The ids of the login tokens the backend holds for an account.
  QStringList tokenIdsOf(const char* name) {
    QStringList out;
    const Json all = stack->state().accounts.describe();
    for (const Json& a : all["accounts"])
      if (a.value("name", std::string()) == name)
        for (const Json& t : a["tokens"]) out << app::textForm(t["id"]);
    return out;
  }

  // The stored "user" as JSON; none when absent.
  std::optional<Json> storedUser() {
    return await(app::secureStoreReadJson(QStringLiteral("user")));
  }

  // Lets queued work, real I/O and virtual time (in steps of 10 ms) run until the condition
  // holds.
  bool until(const std::function<bool()>& condition, int realMs = 10000) {
    QDeadlineTimer deadline(realMs);
    while (!condition() && !deadline.hasExpired()) {
      testsupport::waitFor(condition, 5);
      if (!condition()) clock->advance(app::Milliseconds(10));
    }
    return condition();
  }
  app::RouteEntry* topDialog() {
    app::RouteEntry* top = app::service<app::AppRouter>().rootNavigator()->top();
    return top && top->isDialog() ? top : nullptr;
  }
  int dialogCount() {
    int n = 0;
    for (app::RouteEntry* e : app::service<app::AppRouter>().rootNavigator()->entries())
      if (e->isDialog()) ++n;
    return n;
  }

  std::shared_ptr<RecordingConnection> connection;
  RootContext rootContext;
};

}  // namespace usertest

#pragma once
// A world for the backend tests: the core world (virtual time, fresh registries), a memory
// preference store, the encrypted file store for secure values, recorded analytics, the
// backend's client, and on request a development backend running in this process with the
// client configured as its client.json says.

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/backend_setup.h"
#include "app/backend/host_state.h"
#include "app/backend/socket_message.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"

#include "../core/core_fixture.h"

#include "app/core/service_locator.h"
#include "host.h"
#include "stack.h"

#include <QUrl>

namespace backendtest {

using coretest::CoreWorld;

namespace detail = coretest::detail;

class BackendWorld : public CoreWorld {
 protected:
  void SetUp() override {
    CoreWorld::SetUp();
    auto prefsBackend = std::make_unique<platform::MemoryPreferences>();
    platformPrefs = prefsBackend.get();
    prefs = std::make_shared<app::PreferenceStore>(std::move(prefsBackend));
    auto& locator = app::ServiceLocator::instance();
    locator.setAllowReassignment(true);
    locator.registerSingleton(prefs);
    locator.registerSingleton(
        std::make_shared<app::SecureStoreOptions>(platform::KeychainOptions{"backend_tests"}));
    analyticsSink = std::make_shared<app::RecordingAnalyticsSink>();
    locator.registerSingleton(std::make_shared<app::AnalyticsService>(analyticsSink));
    api = std::make_shared<app::BackendApiClient>();
    locator.registerSingleton<app::ApiClient>(api);
    app::service<app::AppConfigService>().deviceId =
        QStringLiteral("0123456789abcdef0123456789abcdef");
  }

  void TearDown() override {
    stack.reset();
    CoreWorld::TearDown();
  }

  // The host choice starts again, as in a new process (the rest of the world stays).
  static void forgetHostChoice() {
    auto& locator = app::ServiceLocator::instance();
    locator.forget<app::HostState>();
    locator.forget<app::DecryptGate>();
  }

  // Starts the development backend and takes its client.json into the settings.
  // With `chatProgram` the stack runs the chat service too, and its addresses are taken in.
  void startStack(const QString& mode = QStringLiteral("3"), Json overlay = Json::object(),
                  bool trustRoot = true, const QString& chatProgram = {}) {
    stack = std::make_unique<devstack::BackendStack>();
    devstack::StackOptions options;
    options.apiMode = mode;
    options.overlay = std::move(overlay);
    options.chatProgram = chatProgram;
    QString error;
    ASSERT_TRUE(stack->start(options, &error)) << error.toStdString();
    const Json client = stack->clientConfig();
    auto& settings = platform::Settings::instance();
    for (auto it = client["backend"].begin(); it != client["backend"].end(); ++it)
      settings.set(QStringLiteral("backend.") + QString::fromStdString(it.key()), it.value());
    settings.set(QStringLiteral("app.aes_key"), client["app"]["aes_key"]);
    if (client.contains("chat"))
      for (auto it = client["chat"].begin(); it != client["chat"].end(); ++it)
        settings.set(QStringLiteral("chat.") + QString::fromStdString(it.key()), it.value());
    if (trustRoot) app::installTrustedRoot();
    // The stack stamps with the real time; the tests' time is virtual: its stamps lie an hour
    // before the virtual start, so that nothing fetched in the test counts as stale.
    stampStack(app::clock().nowMs() - 3600 * 1000);
  }
  void stampStack(qint64 ms) {
    stack->state().configStamp = Json(ms);
    stack->state().translationStamp = Json(ms);
  }

  // The stack's hub list as client.json gives it.
  QStringList hubs() const {
    return platform::Settings::instance().list(QStringLiteral("backend.hub_hosts"));
  }
  QString hub(int i) const { return hubs().value(i); }
  devstack::BackendHost* host(const QString& nameOrUrl) const { return stack->findHost(nameOrUrl); }

  // Chooses a host as a resolved known hub.
  void useHost(const QString& url) {
    auto& config = app::service<app::AppConfigService>();
    if (!config.knownHubHosts().contains(url)) config.knownHubHosts() << url;
    app::chooseDomain(url);
    app::service<app::HostState>().domainsResolved = true;
    app::updateTestHubFlag();
  }

  // The request log entries of the stack after `since` (0: all).
  Json requests(qint64 since = 0) const {
    Json out = Json::array();
    for (const Json& r : stack->state().requests())
      if (r.value("seq", qint64(0)) > since) out.push_back(r);
    return out;
  }
  qint64 lastSeq() const {
    const Json& all = stack->state().requests();
    return all.empty() ? 0 : all.back().value("seq", qint64(0));
  }

  // Runs a task to its end: real events are processed, and virtual time moves by `step`
  // whenever nothing else happens (timers of the clock: retries, time-outs).
  template <typename T>
  T await(QCoro::Task<T> task, app::Milliseconds step = app::Milliseconds(0), int realMs = 20000) {
    auto out = std::make_shared<detail::Outcome<T>>();
    detail::keep(std::move(task), out);
    QDeadlineTimer deadline(realMs);
    while (!out->done && !deadline.hasExpired()) {
      testsupport::waitFor([&] { return out->done; }, step.count() > 0 ? 5 : 50);
      if (!out->done && step.count() > 0) clock->advance(step);
    }
    EXPECT_TRUE(out->done) << "the task did not finish";
    if (out->error) std::rethrow_exception(out->error);
    return out->value ? std::move(*out->value) : T{};
  }
  void awaitDone(QCoro::Task<> task, app::Milliseconds step = app::Milliseconds(0),
                 int realMs = 20000) {
    await(detail::asDone(std::move(task)), step, realMs);
  }

  // Analytics events of a name, in order.
  QList<Json> events(const QString& name) const {
    QList<Json> out;
    for (const auto& c : analyticsSink->calls)
      if (c.kind == QLatin1String("event") && c.name == name) out << c.value;
    return out;
  }

  platform::MemoryPreferences* platformPrefs = nullptr;
  std::shared_ptr<app::PreferenceStore> prefs;
  std::shared_ptr<app::RecordingAnalyticsSink> analyticsSink;
  std::shared_ptr<app::BackendApiClient> api;
  std::unique_ptr<devstack::BackendStack> stack;
};

inline QString q(const Json& j) { return app::toQString(j); }

}  // namespace backendtest

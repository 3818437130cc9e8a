#pragma once
// A world for the connection tests: the backend world (virtual time, preferences, analytics,
// the backend client and on request the development stack), a channel registry bound to the
// toolkit whose host end of "com.quorvane.app/vpn" is a scriptable bridge recording every
// call with its virtual time, and the connection service registered in the locator.

#include "app/backend/remote_config.h"
#include "app/connection/connection_service.h"
#include "app/connection/connection_setup.h"
#include "app/connection/routing_modes.h"
#include "app/connection/rule_sets.h"
#include "app/connection/split_rules.h"
#include "app/core/toolkit.h"
#include "platform/channel/method_channel.h"

#include "../backend/backend_world.h"
#include "app/core/service_locator.h"
#include "tunnel_carrier.h"

#include <QSet>

#include <functional>
#include <map>

namespace connectiontest {

using platform::MethodCall;
using platform::MethodReply;

struct BridgeCall {
  QString method;
  platform::MethodArguments arguments;
  qint64 atMs = 0;  // virtual time of arrival
};

// The host end of the bridge: each method answers through its script (default: success with
// no value; "get_status" answers the tunnel's state, which "on" and "off" switch).
class ScriptedBridge {
 public:
  using Script = std::function<MethodReply(const MethodCall&)>;

  explicit ScriptedBridge(platform::ChannelRegistry& registry)
      : channel_(registry.hostChannel(app::kVpnChannelName)) {
    channel_->setMethodCallHandler([this](const MethodCall& call, platform::MethodResult result) {
      calls.push_back({call.method, call.arguments, app::clock().monotonicMs()});
      if (held.contains(call.method)) {
        heldResults.push_back(result);  // answered later, or never
        return;
      }
      auto it = scripts.find(call.method);
      if (it != scripts.end()) {
        result.answer(it->second(call));
        return;
      }
      if (call.method == QLatin1String("on")) tunnelRuns = tunnelComesUp;
      if (call.method == QLatin1String("off")) tunnelRuns = false;
      if (call.method == QLatin1String("get_status")) {
        result.success(tunnelRuns);
        return;
      }
      if (call.method == QLatin1String("on")) {
        result.success(QStringLiteral("0"));
        return;
      }
      result.success();
    });
  }

  // The calls of these methods, in order (all when none are named).
  std::vector<BridgeCall> callsOf(const QStringList& methods = {}) const {
    std::vector<BridgeCall> out;
    for (const auto& c : calls)
      if (methods.isEmpty() || methods.contains(c.method)) out.push_back(c);
    return out;
  }
  QStringList methods(const QStringList& filter = {}) const {
    QStringList out;
    for (const auto& c : callsOf(filter)) out << c.method;
    return out;
  }
  int count(const QString& method) const { return int(callsOf({method}).size()); }
  // Calls from the host into the library.
  void callLibrary(const QString& method) { channel_->invokeMethod(method, {}); }

  std::vector<BridgeCall> calls;
  std::map<QString, Script> scripts;
  QSet<QString> held;  // methods whose calls get no answer
  std::vector<platform::MethodResult> heldResults;
  bool tunnelComesUp = true;
  bool tunnelRuns = false;

 private:
  platform::MethodChannel* channel_;
};

// The service's surroundings in a test: each function, when set, answers in place of the real
// one (the node selection, the system resolver, the backend client's internet test).
class ScriptedEnvironment : public app::ConnectionEnvironment {
 public:
  std::function<std::optional<Json>()> node;
  std::function<QCoro::Task<std::optional<QString>>(QString)> resolve;
  std::function<QCoro::Task<bool>(QString, bool)> fetch;

  std::optional<Json> selectedNode() const override {
    return node ? node() : ConnectionEnvironment::selectedNode();
  }
  QCoro::Task<std::optional<QString>> resolveHost(QString host) override {
    if (resolve) return resolve(std::move(host));
    return ConnectionEnvironment::resolveHost(std::move(host));
  }
  QCoro::Task<bool> fetchInternetTestUrl(QString url, bool viaProxy) override {
    if (fetch) return fetch(std::move(url), viaProxy);
    return ConnectionEnvironment::fetchInternetTestUrl(std::move(url), viaProxy);
  }
};

class ConnectionWorld : public backendtest::BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    testsupport::setTunnelCarrier(platform::TunnelCarrier::Helper);
    app::service<app::RemoteConfig>().reset();
    app::service<app::Toolkit>().attach(&engine, &window, &registry);
    bridge = std::make_unique<ScriptedBridge>(registry);
    app::installConnectionServices(app::ServiceLocator::instance());
    service = std::make_shared<app::TunnelConnectionService>();
    environment = std::make_shared<ScriptedEnvironment>();
    environment->resolve = [this](QString host) -> QCoro::Task<std::optional<QString>> {
      resolved << host;
      auto it = addresses.find(host);
      co_return it == addresses.end() ? std::nullopt : std::optional<QString>(it->second);
    };
    service->setEnvironment(environment);
    app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(service);
  }
  void TearDown() override {
    app::service<app::Toolkit>().attach(&engine, &window);
    BackendWorld::TearDown();
  }

  // Sets remote keys as an applied configuration would leave them.
  void remote(const QString& key, const QString& value) {
    app::service<app::RemoteConfig>().keyMap.insert(key, value);
  }

  // Runs a task in virtual time: events drained, time moved in `step` until it finishes.
  template <typename T>
  T run(QCoro::Task<T> task, app::Milliseconds step = app::Milliseconds(100), int maxSteps = 2000) {
    auto out = std::make_shared<coretest::detail::Outcome<T>>();
    coretest::detail::keep(std::move(task), out);
    for (int i = 0; i < maxSteps && !out->done; ++i) {
      app::VirtualClock::drainEvents();
      if (!out->done) clock->advance(step);
    }
    EXPECT_TRUE(out->done) << "the task did not finish";
    if (out->error) std::rethrow_exception(out->error);
    return out->value ? std::move(*out->value) : T{};
  }
  void runDone(QCoro::Task<> task, app::Milliseconds step = app::Milliseconds(100),
               int maxSteps = 2000) {
    run(coretest::detail::asDone(std::move(task)), step, maxSteps);
  }
  // Lets queued events and due timers run for `span` of virtual time.
  void settle(app::Milliseconds span = app::Milliseconds(0),
              app::Milliseconds step = app::Milliseconds(50)) {
    app::VirtualClock::drainEvents();
    for (app::Milliseconds t{0}; t < span; t += step) {
      clock->advance(step);
      app::VirtualClock::drainEvents();
    }
    app::VirtualClock::drainEvents();
  }

  // Waits (real events processed) until the condition holds, moving virtual time by `step`
  // between short real waits; for work that mixes real sockets and timers of the clock.
  bool until(const std::function<bool()>& condition, app::Milliseconds step = app::Milliseconds(20),
             int maxSteps = 4000) {
    for (int i = 0; i < maxSteps; ++i) {
      if (testsupport::waitFor(condition, 5)) return true;
      clock->advance(step);
    }
    return condition();
  }

  platform::ChannelRegistry registry;
  std::unique_ptr<ScriptedBridge> bridge;
  std::shared_ptr<app::TunnelConnectionService> service;
  std::shared_ptr<ScriptedEnvironment> environment;
  std::map<QString, QString> addresses;
  QStringList resolved;
};

inline platform::MethodArguments args(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  platform::MethodArguments out;
  for (const auto& [k, v] : pairs) out.insert(QString::fromLatin1(k), QString::fromUtf8(v));
  return out;
}

}  // namespace connectiontest

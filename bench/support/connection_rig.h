#pragma once
// What the connection benchmarks share: the development stack's description (its
// internet-test addresses and control address, from the file PLENVIK_BENCH_DEVSTACK names), a
// stand-in host end of the tunnel bridge whose tunnel is up at the first status poll, and the
// real connection service over it with the stack's internet test.

#include "app/backend/backend_setup.h"
#include "app/backend/remote_config.h"
#include "app/connection/connection_service.h"
#include "app/connection/connection_setup.h"
#include "app/connection/routing_modes.h"
#include "app/core/app_config.h"
#include "app/core/toolkit.h"

#include "app/core/service_locator.h"
#include "platform/channel/method_channel.h"

#include <QFile>

#include <functional>
#include <memory>

namespace benchrig {

struct Devstack {
  QStringList tests;  // the stack's internet-test addresses (empty without a stack)
  QString control;    // its control address
};

// Reads the stack's description and trusts its root; nothing without one.
inline Devstack readDevstack() {
  Devstack out;
  const QString info = qEnvironmentVariable("PLENVIK_BENCH_DEVSTACK");
  if (info.isEmpty()) return out;
  QFile f(info);
  if (f.open(QIODevice::ReadOnly)) {
    const Json d = app::parseJson(f.readAll());
    out.control = app::toQString(d["control"]);
    for (const Json& h : d["hosts"])
      if (app::toQString(h["name"]).startsWith(QLatin1String("nettest")))
        out.tests << app::toQString(h["https"]) + QStringLiteral("/generate_204");
  }
  app::installTrustedRoot();
  return out;
}

// The host end: "on" answers "0" (after `onOn`), the tunnel is up at the first status poll and
// down after "off"; every other method succeeds.
inline void installStandInHost(platform::ChannelRegistry& registry,
                               std::function<void()> onOn = {}) {
  platform::MethodChannel* host = registry.hostChannel(app::kVpnChannelName);
  auto up = std::make_shared<bool>(false);
  host->setMethodCallHandler(
      [up, onOn](const platform::MethodCall& call, platform::MethodResult result) {
        if (call.method == QLatin1String("on")) {
          if (onOn) onOn();
          *up = true;
          result.success(QStringLiteral("0"));
        } else if (call.method == QLatin1String("get_status")) {
          result.success(*up);
        } else {
          if (call.method == QLatin1String("off")) *up = false;
          result.success();
        }
      });
}

// The application's services over the registry, through the helper back end.
inline void installServices(platform::ChannelRegistry& registry) {
  app::service<app::Toolkit>().attach(nullptr, nullptr, &registry);
  app::registerBackend(app::ServiceLocator::instance());
  app::installConnectionServices(app::ServiceLocator::instance());
}

// The internet test against `tests` with the given on-fail action.
inline void applyInternetTest(app::TunnelConnectionService& service, const QStringList& tests,
                              const char* onFail) {
  Json test = {{"status", "true"}, {"on_fail_action", onFail}, {"domains", Json::array()}};
  for (const QString& t : tests) test["domains"].push_back(app::toStd(t));
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("internet_test_status"),
                                                  app::toQString(test.dump()));
  service.applyRemoteSettings();
}

}  // namespace benchrig

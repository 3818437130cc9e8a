#pragma once
// VPNManager: the packet-tunnel back end of the tunnel bridge, and the in-process core calls
// that both back ends make. It finds or creates the application's tunnel profile (server
// address "Quorvane"), keeps every setting the bridge hands it, passes them to the extension as
// start options or provider messages, and follows the profile's connection status.
//
// Text properties are read and written whole under one lock (completions read them on other
// threads). Completions run on the tunnel-provider layer's queue; the status observer on the
// main queue.

#include "core_library.h"

#include "platform/networkextension/tunnel_provider.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace host {

using OptText = std::optional<std::string>;
using TextMap = std::map<std::string, std::string>;
using NEError = platform::networkextension::Error;
using ErrorCompletion = std::function<void(std::optional<NEError>)>;

class VPNManager {
 public:
  VPNManager(std::shared_ptr<platform::networkextension::TunnelProviderSystem> system,
             std::string dylib);

  // The core in this process.
  void tunnelInit(OptText app, OptText deviceName, OptText deviceBrand, OptText deviceModel,
                  OptText deviceOsVersion);
  OptText getTunnelVersion();
  OptText tunnelProperty(OptText key);
  void closeTunnel();

  // The packet tunnel.
  void access(ErrorCompletion completion);
  void start(OptText tlsMode, ErrorCompletion completion);
  void stop(ErrorCompletion completion);
  void status(std::function<void(bool)> completion) const { completion(connected_.load()); }
  void setHive(OptText ip, OptText port, OptText hive, OptText dnsProtocol,
               OptText uploadSpeedLimit, OptText downloadSpeedLimit, OptText ipv6Enable,
               ErrorCompletion completion);
  void setToken(OptText app, OptText uid, OptText token, OptText device, OptText version,
                ErrorCompletion completion);
  void setForce(OptText state, ErrorCompletion completion);
  void sendStunRequest(
      OptText server, OptText port, bool preferIPv6,
      std::function<void(std::optional<nlohmann::json> reply, std::optional<NEError> error)>
          completion);
  void setDnsServer(OptText value);
  void setSplitRules(std::optional<TextMap> value);

  bool connected() const { return connected_.load(); }
  // The start options for the current settings and connection status (exposed for tests).
  TextMap startOptions(platform::networkextension::VPNStatus status) const;

  static constexpr const char* kServerAddress = "Quorvane";

 private:
  using Profile = platform::networkextension::TunnelProviderManager;
  using ReloadHandler = std::function<void(std::optional<Profile>, std::optional<NEError>)>;

  void reload(std::string command, ReloadHandler handler);
  void sendCommand(std::string cmd, nlohmann::json payload, ErrorCompletion completion);
  void statusChangeObserverInit();

  struct Fields {
    OptText tlsMode, ip, port, hive, dnsProtocol, uploadSpeedLimit, downloadSpeedLimit, ipv6Enable;
    OptText app, token, uid, device, version, state;
    std::optional<TextMap> splitRules;
    OptText dnsServer;
    OptText deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion;
  };
  Fields fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }

  const std::shared_ptr<platform::networkextension::TunnelProviderSystem> system_;
  CoreLibrary core_;
  mutable std::mutex mutex_;
  Fields fields_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> observerInstalled_{false};
};

}  // namespace host

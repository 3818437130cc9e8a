#pragma once
// VPNPlugin: the native end of the tunnel channel "com.quorvane.app/vpn". It answers the
// fourteen methods on one of two back ends chosen once at creation: the packet-tunnel
// extension (VPNManager) when PacketTunnel.appex is in the application's plug-ins folder,
// otherwise the privileged helper over XPC through the helper link (helper_link.cpp).
//
// Every call is answered exactly once: by the back end, at once, or by its time-out. Each
// asynchronous operation has one AttemptGuard shared by its outcomes; time-outs run on the
// main queue and are never cancelled.
//
// Threads: channel calls, the kept settings, every time-out and all of the helper link's state
// (the readiness queue, the attempt generations, the connection) live on the main queue. Helper
// replies arrive on the XPC connection's queue; those that only answer a call answer from
// there, everything that touches link state hops to the main queue first. The flags that other
// threads read are atomic.

#include "main_queue.h"
#include "vpn_manager.h"
#include "zelt_xpc.h"

#include "platform/channel/method_channel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notifications/notifications.h"
#include "shared/helper_protocol.h"

#include <QPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {

struct VPNPluginOptions {
  bool hasPacketTunnel = false;
  std::string dylib;
  ZELTXPC xpcService;
  std::shared_ptr<platform::networkextension::TunnelProviderSystem> provider;
  std::shared_ptr<platform::notifications::NotificationCenter> notifications;

  // From the settings: "host.core_path", the tunnel's carrier (platform::tunnelCarrier), the
  // helper endpoint and the desktop notifications.
  static VPNPluginOptions fromSettings();
};

class VPNPlugin {
 public:
  using Proxy = std::shared_ptr<shared::ZELTHelperProtocol>;

  explicit VPNPlugin(VPNPluginOptions options);
  ~VPNPlugin();
  VPNPlugin(const VPNPlugin&) = delete;
  VPNPlugin& operator=(const VPNPlugin&) = delete;

  // The one instance of the process, created on first use and never released.
  static VPNPlugin& shared();
  // Creates the channel's host end on the registry and makes `plugin` (the shared instance by
  // default) its handler.
  static void registerWithRegistrar(platform::ChannelRegistry* registry,
                                    VPNPlugin* plugin = nullptr);

  void handleMethodCall(const platform::MethodCall& call, platform::MethodResult result);
  // Marks the tunnel off and asks the back end to stop; signals `done` exactly once.
  void stopAndExitHelper(std::shared_ptr<platform::dispatch::Semaphore> done);
  static QString tunnelStartResultCode(const std::optional<NEError>& error);

  VPNManager& vpn() { return vpn_; }
  bool hasPacketTunnel() const { return hasPacketTunnel_; }
  const std::string& dylib() const { return dylib_; }

  // State, for tests and the benchmark.
  bool helperReady() const { return helperReady_.load(); }
  bool helperInitializing() const { return helperInitializing_.load(); }
  bool reconnectInProgress() const { return reconnectInProgress_.load(); }
  bool vpnOn() const { return vpnOn_.load(); }
  bool useProxy() const { return useProxy_; }
  std::optional<bool> hasUpdate() const { return hasUpdate_; }
  std::size_t pendingCompletionCount() const { return pendingCompletions_.size(); }
  bool hasConnection() const { return xpcConnection_ != nullptr; }
  const std::optional<TextMap>& splitRules() const { return splitRules_; }
  OptText keptSetting(const std::string& name) const;

 private:
  using Ready = std::function<void()>;
  using Failure = std::function<void(const QString& code)>;
  using Done = std::function<void()>;
  struct Pending {
    Ready ready;
    Failure failure;
  };
  // One readiness attempt; outcomes of an attempt that a link reset abandoned find that it is
  // no longer the current one and do nothing.
  struct Readiness {
    AttemptGuard guard;
    std::uint64_t generation = 0;
  };

  // Channel methods (vpn_plugin.cpp).
  void handleAccess(platform::MethodResult result);
  void handleInit(platform::MethodResult result);
  void handleGetStatus(platform::MethodResult result);
  void handleOn(platform::MethodResult result);
  void handleOff(platform::MethodResult result);
  void handleSetHive(platform::MethodResult result);
  void handleSetToken(platform::MethodResult result);
  void handleSetForceRouting(platform::MethodResult result);
  void handleSetSplitRules(platform::MethodResult result);
  void handleGetStunIp(const platform::MethodCall& call, platform::MethodResult result);
  void handleRepairNetwork(platform::MethodResult result);
  void writeKeptFields(const platform::MethodCall& call);

  // The helper link (helper_link.cpp).
  bool ensureHelperConnection(const platform::MethodResult* reply);
  Proxy proxyWithErrorHandler(std::function<void(const platform::xpc::Error&)> onError) const;
  void ensureHelperReady(const Proxy& proxy, Ready ready, Failure failure);
  void runOnBackend(platform::MethodResult reply, std::function<void(Done)> packetTunnelAction,
                    std::function<void(const Proxy&, Done)> helperAction);
  void applyVersionCheckResult(std::optional<bool> outdated);
  void reinstallHelper();
  void reconnectHelper();
  void handleHelperInvalidated(const std::weak_ptr<platform::xpc::Connection>& connection);
  void notifyHelperUnavailable();
  void failPendingCompletions(const std::shared_ptr<Readiness>& attempt, const QString& code);
  void resyncHelperSettings(const std::shared_ptr<Readiness>& attempt, const Proxy& proxy);
  void sendKeptSettings(const Proxy& proxy, std::function<void()> allReplied);
  void resetLink();
  void sendSwitchOn(const Proxy& proxy, std::function<void()> replied);

  // Fields, in the order of their meaning (the channel, the back ends, the link, the flags).
  QPointer<platform::MethodChannel> methodChannel_;
  VPNManager vpn_;
  const ZELTXPC xpcService_;
  std::shared_ptr<platform::xpc::Connection> xpcConnection_;
  std::optional<bool> hasUpdate_;
  std::atomic<bool> helperReady_{false};
  std::atomic<bool> helperInitializing_{false};
  std::deque<Pending> pendingCompletions_;
  std::shared_ptr<Readiness> readiness_;
  std::uint64_t nextGeneration_ = 1;
  std::atomic<bool> reconnectInProgress_{false};
  const std::string dylib_;
  std::atomic<bool> vpnOn_{false};
  bool useProxy_ = false;
  OptText tlsMode_, dnsMode_, dnsServer_;
  OptText ip_, port_, hive_, dnsProtocol_, uploadSpeedLimit_, downloadSpeedLimit_, ipv6Enable_;
  OptText app_, uid_, token_, device_, version_;
  OptText state_;
  OptText deviceApp_, deviceName_, deviceBrand_, deviceModel_, deviceOsVersion_;
  OptText property_;
  std::optional<TextMap> splitRules_;
  const bool hasPacketTunnel_;
  std::shared_ptr<platform::notifications::NotificationCenter> notifications_;
  // Set once the object goes (tests make and drop instances); late outcomes then do nothing.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace host

#pragma once
// ZELTHelper: the helper's one service object. It is the listener's delegate (every new
// connection is validated), the exported object of every accepted connection, the driver of
// the tunnel core, and the owner of the DNS queue. See helper/README.md for its threads
// and locks: start, stop and status hold the core lock; the other core calls hold the option
// lock; DNS work runs on the serial DNS queue, entered synchronously with the core lock held,
// and never takes either lock.

#include "caller_validation.h"
#include "dns_guard.h"
#include "helper_config.h"
#include "termination_watcher.h"
#include "tunnel_core.h"
#include "update_installer.h"

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "shared/helper_protocol.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace helper {

class ZELTHelper : public shared::ZELTHelperProtocol,
                   public std::enable_shared_from_this<ZELTHelper> {
 public:
  // Builds the service object (its listener, DNS queue and termination observer) and queues
  // the recovery of left-over tunnel DNS on the DNS queue. `exitProcess` ends the process.
  static std::shared_ptr<ZELTHelper> create(HelperConfig config,
                                            std::shared_ptr<TerminationWatcher> observer,
                                            std::function<void()> exitProcess);
  ~ZELTHelper() override;

  platform::xpc::Listener& listener() { return *listener_; }
  platform::dispatch::SerialQueue& dnsQueue() { return *dnsQueue_; }

  bool shouldAcceptNewConnection(const std::shared_ptr<platform::xpc::Connection>& connection);
  void handleAppTermination(const std::string& bundleIdentifier);
  void shutdownHelper();

  // ZELTHelperProtocol
  void exitHelperWithCompletion(std::function<void()> completion) override;
  void resetDNSWithCompletion(std::function<void(bool)> completion) override;
  void getVersionWithCompletion(std::function<void(std::string, std::string)> completion) override;
  void access(std::string dylib,
              std::function<void(bool, std::string, std::string)> completion) override;
  void tunnelInit(std::string dylib, std::string deviceApp, std::string deviceName,
                  std::string deviceBrand, std::string deviceModel, std::string deviceOsVersion,
                  std::function<void()> completion) override;
  void getTunnelVersion(std::string dylib,
                        std::function<void(std::optional<std::string>)> completion) override;
  void iosOn(std::string dylib, std::string tlsMode, std::string dnsMode, std::string dnsServer,
             bool useProxy, std::function<void()> completion) override;
  void iosOff(std::string dylib, std::function<void()> completion) override;
  void getStatusWithCompletion(std::function<void(bool)> completion) override;
  void setHive(std::string dylib, std::string ip, std::string port, std::string hive,
               std::string dnsProtocol, std::string uploadSpeedLimit,
               std::string downloadSpeedLimit, std::string ipv6Enable,
               std::function<void()> completion) override;
  void setToken(std::string dylib, std::string app, std::string uid, std::string token,
                std::string device, std::string version, std::function<void()> completion) override;
  void setForce(std::string dylib, std::string state, std::function<void()> completion) override;
  void setSplitRules(std::string dylib, shared::StringMap lists,
                     std::function<void()> completion) override;
  void inAppUpdateWithPath(std::string path, std::int32_t processID,
                           std::function<void(std::optional<shared::HelperError>)> reply) override;

  static constexpr auto kStartGate = std::chrono::seconds(5);
  static constexpr auto kStopWait = std::chrono::seconds(5);
  static constexpr auto kExitDelay = std::chrono::milliseconds(500);

 private:
  ZELTHelper(HelperConfig config, std::shared_ptr<TerminationWatcher> observer,
             std::function<void()> exitProcess);

  enum class LoadOutcome { Loaded, OpenFailed, SymbolMissing };
  // The core, opened only from the installed application's protected path.
  LoadOutcome loadCoreLocked(const std::string& path, std::string* missing);
  void initCoreLocked(const std::string& app, const std::string& name, const std::string& brand,
                      const std::string& model, const std::string& os);
  // The load rule of every core method other than access, the initialisation and the status.
  void loadRuleLocked(const std::string& path);
  // Passes an option when it differs from the value last passed, and records it.
  void pushLocked(const char* key, const std::string& value, std::optional<std::string>& last);
  // The setters: the load rule, then `push` under the option lock when the core takes options.
  void withOptions(const std::string& dylib, const std::function<void()>& push);
  // The file where the core records its routes through the direct path (beside the DNS
  // snapshot), and the removal of routes a killed helper's core left there.
  std::string routeJournalPath() const;
  void recoverRoutes();
  void stopLocked();
  void stopCore();
  void shutdownOnce();
  void scheduleExit();

  const HelperConfig config_;
  std::shared_ptr<TerminationWatcher> observer_;
  std::function<void()> exitProcess_;
  std::unique_ptr<platform::dispatch::SerialQueue> dnsQueue_;
  std::shared_ptr<platform::xpc::RefusalLog> refusals_;
  std::unique_ptr<platform::xpc::Listener> listener_;
  CallerValidator validator_;
  DnsGuard dns_;
  UpdateInstaller installer_;

  // The core lock: start, stop, status and the stop of the shutdown paths.
  std::mutex lock_;
  // The option lock: loading, initialisation, the option records and the pushes.
  std::mutex optionsMutex_;
  TunnelCore core_;
  bool inited_ = false;
  bool routeJournalSet_ = false;
  bool useProxy_ = false;
  std::optional<bool> usingProxy_;
  std::mutex semaphoreMutex_;
  std::shared_ptr<platform::dispatch::Semaphore> semaphore_;
  std::optional<std::string> tlsMode_, dnsMode_, dnsServer_, ip_, port_, hive_, dnsProtocol_,
      uploadSpeedLimit_, downloadSpeedLimit_, ipv6Enable_, app_, uid_, token_, device_, version_,
      forceRouting_;
  shared::StringMap splitRules_;

  std::mutex shutdownMutex_;
  std::condition_variable shutdownDone_;
  enum class Shutdown { Running, Stopping, Done } shutdown_ = Shutdown::Running;
  std::once_flag exitOnce_;
};

}  // namespace helper

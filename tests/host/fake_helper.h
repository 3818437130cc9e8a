#pragma once
// A scriptable helper in the test process: ZELTHelperProtocol served over the real XPC layer
// on a temporary socket. Every call is recorded; each selector either replies at once or is
// held ("silent") until the test releases it. interrupt() drops every connection as a helper
// that ended would (the socket stays, as under socket activation, so the next call reaches
// it again); refuse() makes it refuse new connections (the client's invalidation).

#include "shared/helper_protocol.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hosttest {

using Json = nlohmann::ordered_json;

struct HelperCall {
  std::string selector;
  Json arguments;  // without the completion
};

class FakeHelper : public shared::ZELTHelperProtocol,
                   public std::enable_shared_from_this<FakeHelper> {
 public:
  static std::shared_ptr<FakeHelper> start(const std::string& socketDirectory);
  ~FakeHelper() override;

  // Scripting.
  void setSilent(const std::string& selector, bool silent = true);
  void setAccessGranted(bool granted) { accessGranted_ = granted; }
  void setBuild(const std::string& build);
  void setStatus(bool on) { status_ = on; }
  // iosOn replies as the helper does when the core's start failed: the status stays off.
  void setStartFails(bool fails) { startFails_ = fails; }
  // What resetDNSWithCompletion: replies (whether every service's DNS was reset).
  void setDnsReset(bool reset) { dnsReset_ = reset; }
  void setRefusing(bool refuse) { refusing_ = refuse; }
  // Replies to every held call of the selector (in order); returns how many.
  int release(const std::string& selector);
  void interrupt();

  std::vector<HelperCall> calls() const;
  std::vector<std::string> selectors() const;
  int count(const std::string& selector) const;
  void clearCalls();
  std::size_t connectionCount() const;

  // The protocol.
  void exitHelperWithCompletion(std::function<void()> c) override;
  void resetDNSWithCompletion(std::function<void(bool)> c) override;
  void getVersionWithCompletion(std::function<void(std::string, std::string)> c) override;
  void access(std::string dylib, std::function<void(bool, std::string, std::string)> c) override;
  void tunnelInit(std::string dylib, std::string app, std::string name, std::string brand,
                  std::string model, std::string os, std::function<void()> c) override;
  void getTunnelVersion(std::string dylib,
                        std::function<void(std::optional<std::string>)> c) override;
  void iosOn(std::string dylib, std::string tls, std::string dnsMode, std::string dnsServer,
             bool useProxy, std::function<void()> c) override;
  void iosOff(std::string dylib, std::function<void()> c) override;
  void getStatusWithCompletion(std::function<void(bool)> c) override;
  void setHive(std::string dylib, std::string ip, std::string port, std::string hive,
               std::string dnsProtocol, std::string up, std::string down, std::string ipv6,
               std::function<void()> c) override;
  void setToken(std::string dylib, std::string app, std::string uid, std::string token,
                std::string device, std::string version, std::function<void()> c) override;
  void setForce(std::string dylib, std::string state, std::function<void()> c) override;
  void setSplitRules(std::string dylib, shared::StringMap lists, std::function<void()> c) override;
  void inAppUpdateWithPath(std::string path, std::int32_t pid,
                           std::function<void(std::optional<shared::HelperError>)> c) override;

 private:
  FakeHelper() = default;
  // Records the call and replies now, or holds the reply.
  void handle(const std::string& selector, Json arguments, std::function<void()> reply);

  mutable std::mutex mutex_;
  std::unique_ptr<platform::xpc::Listener> listener_;
  std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
  std::vector<HelperCall> calls_;
  std::set<std::string> silent_;
  std::map<std::string, std::vector<std::function<void()>>> held_;
  std::string build_ = "12";
  std::atomic<bool> accessGranted_{true};
  std::atomic<bool> status_{false};
  std::atomic<bool> startFails_{false};
  std::atomic<bool> dnsReset_{true};
  std::atomic<bool> refusing_{false};
};

}  // namespace hosttest

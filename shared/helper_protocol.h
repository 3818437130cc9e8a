#pragma once
// ZELTHelperProtocol: the interface between Plenvik (the client) and the privileged helper
// com.plenvik424.mac.helper (the server), declared once for both. Every method has a
// completion as its last argument and is answered exactly once. The first argument of every
// method that touches the tunnel core is the path of the core library.
//
// Over the XPC layer each method is one call named by its selector; arguments and reply
// values travel in the order of the declaration.

#include "platform/xpc/xpc.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace shared {

inline constexpr const char* kHelperServiceName = "com.plenvik424.mac.helper";
inline constexpr const char* kHelperErrorDomain = "com.plenvik424.mac.helper";

using HelperError = platform::xpc::Error;
using StringMap = std::map<std::string, std::string>;

class ZELTHelperProtocol {
 public:
  virtual ~ZELTHelperProtocol() = default;

  // 1. Stops the tunnel or proxy (when a core is loaded), closes the core, replies, and ends
  //    the helper 0.5 s later.
  virtual void exitHelperWithCompletion(std::function<void()> completion) = 0;
  // 2. Clears the DNS servers of every network service and removes the DNS snapshot; always true.
  virtual void resetDNSWithCompletion(std::function<void(bool)> completion) = 0;
  // 3. The helper's version and build ("1.0.11", "12").
  virtual void getVersionWithCompletion(
      std::function<void(std::string version, std::string build)> completion) = 0;
  // 4. Loads the core: true with two empty texts, or false with "file_not_found"/"core.dylib" or
  //    "symbol_not_found" and the missing entry point. Does not initialise the core.
  virtual void access(
      std::string dylib,
      std::function<void(bool ok, std::string code, std::string detail)> completion) = 0;
  // 5. Loads the core if it can and initialises it once with the device texts.
  virtual void tunnelInit(std::string dylib, std::string deviceApp, std::string deviceName,
                          std::string deviceBrand, std::string deviceModel,
                          std::string deviceOsVersion, std::function<void()> completion) = 0;
  // 6. The core's version text, or none.
  virtual void getTunnelVersion(
      std::string dylib, std::function<void(std::optional<std::string> version)> completion) = 0;
  // 7. Pushes the changed options and switches tunnel mode (with the DNS snapshot) or proxy mode
  // on.
  virtual void iosOn(std::string dylib, std::string tlsMode, std::string dnsMode,
                     std::string dnsServer, bool useProxy, std::function<void()> completion) = 0;
  // 8. Switches the running mode off and, after tunnel mode, restores DNS.
  virtual void iosOff(std::string dylib, std::function<void()> completion) = 0;
  // 9. True while tunnel or proxy mode runs.
  virtual void getStatusWithCompletion(std::function<void(bool on)> completion) = 0;
  // 10. Node options.
  virtual void setHive(std::string dylib, std::string ip, std::string port, std::string hive,
                       std::string dnsProtocol, std::string uploadSpeedLimit,
                       std::string downloadSpeedLimit, std::string ipv6Enable,
                       std::function<void()> completion) = 0;
  // 11. Credentials.
  virtual void setToken(std::string dylib, std::string app, std::string uid, std::string token,
                        std::string device, std::string version,
                        std::function<void()> completion) = 0;
  // 12. The forced-routing state.
  virtual void setForce(std::string dylib, std::string state, std::function<void()> completion) = 0;
  // 13. The rule lists ("domainWhitelist", "domainBlacklist", "cidrWhitelist", "cidrBlacklist").
  virtual void setSplitRules(std::string dylib, StringMap lists,
                             std::function<void()> completion) = 0;
  // 14. Installs an update package and ends the application; an error when it is refused.
  virtual void inAppUpdateWithPath(std::string path, std::int32_t processID,
                                   std::function<void(std::optional<HelperError> error)> reply) = 0;
};

// The selectors, in the order of the declaration.
const std::vector<std::string>& helperSelectors();

// The exported object of a connection: decodes each call, runs it on `object` and encodes
// its reply. A call with an unknown selector or arguments of the wrong kinds is answered with
// an error and never reaches the object.
platform::xpc::Connection::Handler exportHelper(std::shared_ptr<ZELTHelperProtocol> object);

// The protocol as seen through a remote proxy: each method becomes one call; a failed call
// runs the proxy's error handler instead of the completion.
std::shared_ptr<ZELTHelperProtocol> remoteHelper(platform::xpc::RemoteProxy proxy);

}  // namespace shared

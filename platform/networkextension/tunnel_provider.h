#pragma once
// The tunnel-provider layer: the Linux form of the system's VPN settings and packet-tunnel
// sessions. Profiles live in a JSON file in the user's configuration folder. Starting a
// profile's connection starts the packet-tunnel extension (an executable in the application's
// plug-ins folder) in a session of its own, so that the tunnel outlives the application as the
// system's would; the layer talks to it over a control socket in the user's runtime folder
// (line_socket.h): start with options, provider messages, stop, and status changes.
//
// Completions and status notifications run on the layer's own queue, never on the caller's
// stack.

#include "platform/dispatch/dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::networkextension {

enum class VPNStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5
};

inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";
enum VPNErrorCode : std::int64_t {
  ConfigurationInvalid = 1,
  ConfigurationDisabled = 2,
  ConnectionFailed = 3,
  ConfigurationStale = 4,
  ConfigurationReadWriteFailed = 5,
  ConfigurationUnknown = 6,
};

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

struct TunnelProviderProtocol {
  std::string serverAddress;
  bool disconnectOnSleep = false;
};

// One profile as stored. `identifier` is given by the first save.
struct TunnelProviderManager {
  std::string identifier;
  std::optional<TunnelProviderProtocol> protocolConfiguration;
  bool enabled = false;
  std::string localizedDescription;
};

struct ProviderConfig {
  std::string profileStorePath;  // e.g. ~/.config/com.plenvik424.mac/vpn_profiles.json
  std::string extensionPath;     // the extension executable
  std::string runtimeDirectory;  // the control sockets (the user's, 0700)
  std::vector<std::string> extensionEnvironment;  // NAME=VALUE given to the extension (tests)
  std::chrono::milliseconds startTimeout{10000};  // for the extension's socket to appear
};

using StatusObserver = std::function<void(const TunnelProviderManager& profile, VPNStatus status)>;

class TunnelProviderSystem {
 public:
  explicit TunnelProviderSystem(ProviderConfig config);
  ~TunnelProviderSystem();  // the extensions keep running
  TunnelProviderSystem(const TunnelProviderSystem&) = delete;
  TunnelProviderSystem& operator=(const TunnelProviderSystem&) = delete;

  const ProviderConfig& config() const { return config_; }

  void loadAllFromPreferences(
      std::function<void(std::vector<TunnelProviderManager>, std::optional<Error>)> completion);
  // Stores the profile (a new one gets its identifier first, written back into `profile`).
  void saveToPreferences(TunnelProviderManager& profile,
                         std::function<void(std::optional<Error>)> completion);

  VPNStatus status(const std::string& identifier);
  // Starts the extension with the options; the error when it cannot even be started.
  std::optional<Error> startVPNTunnel(const TunnelProviderManager& profile,
                                      const std::map<std::string, std::string>& options);
  void stopVPNTunnel(const std::string& identifier);
  // One provider message; the handler gets the extension's reply (none when it gave none).
  // An error at once when no extension runs for the profile.
  std::optional<Error> sendProviderMessage(
      const std::string& identifier, std::string data,
      std::function<void(std::optional<std::string>)> responseHandler);

  // Every status change of a profile's connection.
  void addStatusObserver(StatusObserver observer);

 private:
  struct Impl;
  const ProviderConfig config_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::networkextension

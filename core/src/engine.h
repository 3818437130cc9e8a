// The core behind the C functions: options, the loop threads, and the two modes. Every public
// member may be called from any thread; mode changes are serialised. Loop 0 runs the
// resolver and the mode changes; every loop runs a node session of its own, listens for proxy
// connections, and serves the connections and packet flows given to it.
#pragma once

#include "guest_proof.h"
#include "options.h"
#include "settings.h"

#include "../proto/loops.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plenvik::core {

class NodeLink;
class ProxyMode;
class TunnelMode;
class SystemProxy;

class Engine {
 public:
  static Engine& instance();

  void init(DeviceFacts device);
  void startLoop();
  void option(const std::string& key, const std::string& value);
  void tunnelOn();
  void tunnelOff();
  void proxyOn();
  void proxyOff();
  std::string property(const std::string& key);
  void close();

  // For tests: the settings file this engine reads (the build's own path by default).
  void useSettingsFile(const std::string& path);

 private:
  Engine() = default;
  void loadSettingsOnce();
  void startLoopLocked();
  void stopModesLocked();
  // Runs `f` on loop 0 and waits for it (at most 10 s).
  void onLoop(const std::function<void()>& f);
  // One link per loop, sharing one group; the first opens its session first and the others
  // follow once it is open (so that a refused hello is refused once).
  std::vector<std::shared_ptr<NodeLink>> makeLinks(const ParsedOptions& p, bool packets);
  void startLinks();
  void stopLinks();
  // Waits until every link has a session, or `wait` passed.
  void waitForSessions(std::chrono::milliseconds wait);

  std::mutex modeMutex_;    // held by every mode change and by close
  std::mutex optionMutex_;  // the option texts and the device facts
  OptionTexts texts_;
  std::string routeJournal_;  // option "RouteJournal", set by the helper
  DeviceFacts device_;
  std::string settingsPath_;
  std::optional<CoreSettings> settings_;

  net::LoopPool loops_;

  std::vector<std::shared_ptr<NodeLink>> links_;
  std::shared_ptr<ProxyMode> proxy_;
  std::shared_ptr<TunnelMode> tunnel_;
  std::unique_ptr<SystemProxy> systemProxy_;
};

}  // namespace plenvik::core

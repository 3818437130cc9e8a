// The core behind the C functions: options, the loop thread, and the two modes. Every public
// member may be called from any thread; mode changes are serialised.
#pragma once

#include "guest_proof.h"
#include "options.h"
#include "settings.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Runs `f` on the loop thread and waits for it (at most 10 s).
  void onLoop(const std::function<void()>& f);
  std::shared_ptr<NodeLink> makeLink(const ParsedOptions& p, bool packets);

  std::mutex modeMutex_;    // held by every mode change and by close
  std::mutex optionMutex_;  // the option texts and the device facts
  OptionTexts texts_;
  DeviceFacts device_;
  std::string settingsPath_;
  std::optional<CoreSettings> settings_;

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  std::shared_ptr<NodeLink> link_;
  std::shared_ptr<ProxyMode> proxy_;
  std::shared_ptr<TunnelMode> tunnel_;
  std::unique_ptr<SystemProxy> systemProxy_;
};

}  // namespace plenvik::core

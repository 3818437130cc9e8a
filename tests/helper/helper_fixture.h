#pragma once
// A sandbox for the helper: a root-owned temporary folder with the installed core (a copy of
// the recording core), the fake network tool and installer, the socket folder, the snapshot
// and staging paths, and the configuration that names them.

#include "helper_config.h"
#include "test_env.h"
#include "zelt_helper.h"

#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace helpertest {

using Json = nlohmann::ordered_json;
using testsupport::readFile;
using testsupport::writeFile;

std::string buildPublicKey();
std::string buildPrivateKey();
std::string testClientPath();

class Sandbox {
 public:
  Sandbox();

  std::string path(const std::string& relative) const;
  const helper::HelperConfig& config() const { return config_; }
  helper::HelperConfig& config() { return config_; }

  const std::string& corePath() const { return corePath_; }
  // The core calls recorded so far, one JSON array each.
  std::vector<Json> coreCalls() const;
  // Only the TunnelOption calls, as [key, value].
  std::vector<std::vector<std::string>> coreOptions() const;
  std::vector<std::string> coreCallNames() const;
  void clearCoreCalls() const;

  // The fake network tool's services: [{"name", "enabled", "servers"}].
  void setNetworkState(const Json& state) const;
  Json networkState() const;
  std::vector<Json> networkToolLog() const;
  void clearNetworkToolLog() const;

  void setInstallerState(const Json& state) const;
  std::vector<Json> installerLog() const;

  // Writes the configuration as a helper configuration file and returns its path.
  std::string writeConfigFile() const;

 private:
  QTemporaryDir root_;
  std::string corePath_;
  helper::HelperConfig config_;
};

std::vector<Json> jsonLines(const std::string& path);

// Starts a client that connects, asks for the status and stays connected until its standard
// input closes; true once it holds.
bool startHoldingClient(QProcess& app, const std::string& program,
                        const std::string& socketDirectory);

// Calls a method of the helper synchronously (every method of ZELTHelper completes before it
// returns).
struct Recorder {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

}  // namespace helpertest

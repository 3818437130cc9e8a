// A recording stand-in of the tunnel core: it exports the ten functions of core/include/core.h
// and appends every call, with its arguments, as one JSON array per line to "<library>.calls"
// beside the library file. Tests load copies of it in the helper and in Plenvik.
//
// Extra entry points for tests in the same process: RecordingCoreHold("TunnelOff") makes that
// function block until RecordingCoreRelease() is called. TunnelProperty(key) answers the value
// of `key` in "<library>.properties.json" when that file has it (a test makes a start fail with
// {"state": "off"}), else "property:" + key.

#include "core/include/core.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex mutex;
std::condition_variable released;
std::set<std::string> held;
std::string property;

std::string callsPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&callsPath), &info) == 0 || !info.dli_fname)
    return "recording-core.calls";
  return std::string(info.dli_fname) + ".calls";
}

void record(std::initializer_list<std::string> call) {
  nlohmann::json line = nlohmann::json::array();
  for (const auto& s : call) line.push_back(s);
  std::unique_lock lock(mutex);
  std::ofstream(callsPath(), std::ios::app) << line.dump() << '\n';
  const std::string name = *call.begin();
  released.wait(lock, [&] { return !held.count(name); });
}

}  // namespace

extern "C" {

CORE_EXPORT void RecordingCoreHold(const char* function) {
  std::lock_guard lock(mutex);
  held.insert(function);
}

CORE_EXPORT void RecordingCoreRelease() {
  std::lock_guard lock(mutex);
  held.clear();
  released.notify_all();
}

void TunnelInit(const char* application, const char* deviceName, const char* deviceBrand,
                const char* deviceModel, const char* osVersion) {
  record({"TunnelInit", application, deviceName, deviceBrand, deviceModel, osVersion});
}
void TunnelAndProxyNewLoopWithoutStatus(void) { record({"TunnelAndProxyNewLoopWithoutStatus"}); }
void TunnelOption(const char* key, const char* value) { record({"TunnelOption", key, value}); }
#ifndef RECORDING_CORE_WITHOUT_TUNNEL_ON
void TunnelOn(void) { record({"TunnelOn"}); }
#endif
void TunnelOff(void) { record({"TunnelOff"}); }
void ProxyOn(void) { record({"ProxyOn"}); }
void ProxyOff(void) { record({"ProxyOff"}); }
const char* TunnelVersion(void) {
  record({"TunnelVersion"});
  return "recording-core 1.0";
}
const char* TunnelProperty(const char* key) {
  record({"TunnelProperty", key});
  std::ifstream in(callsPath().substr(0, callsPath().size() - 6) + ".properties.json");
  const auto scripted = nlohmann::json::parse(in, nullptr, false);
  std::lock_guard lock(mutex);
  property = scripted.is_object() && scripted.contains(key) && scripted[key].is_string()
                 ? scripted[key].get<std::string>()
                 : std::string("property:") + key;
  return property.c_str();
}
void TunnelClose(void) { record({"TunnelClose"}); }

}  // extern "C"

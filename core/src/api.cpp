// The ten C functions of libcore.so (core/include/core.h).

#include "../include/core.h"
#include "engine.h"

#include <mutex>
#include <set>
#include <string>

namespace {

// A null pointer from the caller becomes an empty string, since building a std::string from null
// is undefined.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// Returned strings stay valid for the life of the process: each distinct value is kept once.
const char* keep(const std::string& value) {
  static std::mutex mutex;
  // Allocated once and never freed, so the strings outlive the destructors that run at exit. A set
  // does not move its elements when others are inserted, so pointers handed out earlier stay good.
  static std::set<std::string>* kept = new std::set<std::string>;
  if (value.empty()) return "";
  std::lock_guard lock(mutex);
  return kept->insert(value).first->c_str();
}

}  // namespace

extern "C" {

// The facts go into DeviceFacts by position: application, name, brand, model, osVersion.
// Reordering either side would change what is signed.
void TunnelInit(const char* application, const char* deviceName, const char* deviceBrand,
                const char* deviceModel, const char* osVersion) {
  plenvik::core::Engine::instance().init(
      {text(application), text(deviceName), text(deviceBrand), text(deviceModel), text(osVersion)});
}

void TunnelAndProxyNewLoopWithoutStatus(void) { plenvik::core::Engine::instance().startLoop(); }

void TunnelOption(const char* key, const char* value) {
  plenvik::core::Engine::instance().option(text(key), text(value));
}

void TunnelOn(void) { plenvik::core::Engine::instance().tunnelOn(); }
void TunnelOff(void) { plenvik::core::Engine::instance().tunnelOff(); }
void ProxyOn(void) { plenvik::core::Engine::instance().proxyOn(); }
void ProxyOff(void) { plenvik::core::Engine::instance().proxyOff(); }

// A string literal already lives as long as the library is loaded, so it needs no keep().
const char* TunnelVersion(void) { return PLENVIK_CORE_VERSION; }

const char* TunnelProperty(const char* key) {
  return keep(plenvik::core::Engine::instance().property(text(key)));
}

void TunnelClose(void) { plenvik::core::Engine::instance().close(); }

}  // extern "C"

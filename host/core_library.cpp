/*
 * Opens the tunnel core at run time and passes calls on to those of its four functions that were
 * found. init, version and property load it on first use through loadLocked, while close acts only
 * on a core that is already loaded. Calls into the core run under one mutex, so those from several
 * threads follow one another.
 */
#include "core_library.h"

#include "zelt_xpc.h"

#include <dlfcn.h>

namespace host {

CoreLibrary::~CoreLibrary() = default;

// The caller must hold mutex_. The first outcome is kept: after a failed dlopen, later calls
// return false without trying again. A missing symbol still counts as loaded and leaves its
// pointer null, which the callers test.
bool CoreLibrary::loadLocked() {
  if (tried_) return handle_ != nullptr;
  tried_ = true;
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    consoleLine("core: cannot load " + path_ + ": " + (why ? why : "unknown error"));
    return false;
  }
  init_ = reinterpret_cast<decltype(init_)>(::dlsym(handle_, "TunnelInit"));
  version_ = reinterpret_cast<decltype(version_)>(::dlsym(handle_, "TunnelVersion"));
  property_ = reinterpret_cast<decltype(property_)>(::dlsym(handle_, "TunnelProperty"));
  close_ = reinterpret_cast<decltype(close_)>(::dlsym(handle_, "TunnelClose"));
  return true;
}

void CoreLibrary::init(const std::string& app, const std::string& name, const std::string& brand,
                       const std::string& model, const std::string& osVersion) {
  std::lock_guard lock(mutex_);
  if (loadLocked() && init_)
    init_(app.c_str(), name.c_str(), brand.c_str(), model.c_str(), osVersion.c_str());
}

std::optional<std::string> CoreLibrary::version() {
  std::lock_guard lock(mutex_);
  if (!loadLocked() || !version_) return std::nullopt;
  const char* v = version_();
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> CoreLibrary::property(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!loadLocked() || !property_) return std::nullopt;
  const char* v = property_(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void CoreLibrary::close() {
  std::lock_guard lock(mutex_);
  if (handle_ && close_) close_();
}

}  // namespace host

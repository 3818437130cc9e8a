/*
 * Loads the core library once, keeps its entry points as function pointers and forwards calls to
 * them. A forwarded call is counted in inFlight_ while it runs, and the mutex is held just for the
 * counting, so calls can overlap. close() first bars new calls, then waits for the count to reach
 * zero before it unloads the library.
 */
#include "tunnel_core.h"

#include <dlfcn.h>

namespace helper {

// Counts one call for as long as the object lives. It must be tested before the library is used:
// when enter() refused, nothing was counted and the destructor leaves the count alone.
class TunnelCore::Call {
 public:
  explicit Call(TunnelCore& core) : core_(core), ok_(core.enter()) {}
  ~Call() {
    if (ok_) core_.leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  TunnelCore& core_;
  bool ok_;
};

TunnelCore::Load TunnelCore::load(const std::string& path, std::string* missing) {
  std::lock_guard lock(mutex_);
  if (handle_) return Load::Loaded;
  if (closing_) return Load::OpenFailed;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Load::OpenFailed;
  void* found[6] = {};
  const char* names[6] = {"TunnelOption", "TunnelAndProxyNewLoopWithoutStatus",
                          "TunnelOn",     "TunnelOff",
                          "ProxyOn",      "ProxyOff"};
  // The order of names is the order of the casts below: found[2] is "TunnelOn" and goes to
  // tunnelOn_. No member is set until all six are found, so a failed load leaves handle_ null and
  // can be tried again.
  for (int i = 0; i < 6; ++i) {
    found[i] = ::dlsym(handle, names[i]);
    if (!found[i]) {
      ::dlclose(handle);
      if (missing) *missing = names[i];
      return Load::SymbolMissing;
    }
  }
  handle_ = handle;
  option_ = reinterpret_cast<decltype(option_)>(found[0]);
  loop_ = reinterpret_cast<decltype(loop_)>(found[1]);
  tunnelOn_ = reinterpret_cast<decltype(tunnelOn_)>(found[2]);
  tunnelOff_ = reinterpret_cast<decltype(tunnelOff_)>(found[3]);
  proxyOn_ = reinterpret_cast<decltype(proxyOn_)>(found[4]);
  proxyOff_ = reinterpret_cast<decltype(proxyOff_)>(found[5]);
  // An optional symbol that is absent leaves its pointer null, and the load still succeeds.
  if (void* f = ::dlsym(handle, "TunnelInit")) init_ = reinterpret_cast<decltype(init_)>(f);
  if (void* f = ::dlsym(handle, "TunnelVersion"))
    version_ = reinterpret_cast<decltype(version_)>(f);
  if (void* f = ::dlsym(handle, "TunnelClose")) close_ = reinterpret_cast<decltype(close_)>(f);
  if (void* f = ::dlsym(handle, "TunnelProperty"))
    property_ = reinterpret_cast<decltype(property_)>(f);
  return Load::Loaded;
}

bool TunnelCore::loaded() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr && !closing_;
}

bool TunnelCore::closed() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool TunnelCore::enter() {
  std::lock_guard lock(mutex_);
  if (!handle_ || closing_) return false;
  ++inFlight_;
  return true;
}

void TunnelCore::leave() {
  std::lock_guard lock(mutex_);
  if (--inFlight_ == 0) idle_.notify_all();
}

void TunnelCore::option(const std::string& key, const std::string& value) {
  // call lives until the end of the if statement, so the count covers the whole library call.
  if (Call call{*this}; call && option_) option_(key.c_str(), value.c_str());
}
void TunnelCore::loop() {
  if (Call call{*this}; call && loop_) loop_();
}
void TunnelCore::init(const std::string& app, const std::string& name, const std::string& brand,
                      const std::string& model, const std::string& os) {
  if (Call call{*this}; call && init_)
    init_(app.c_str(), name.c_str(), brand.c_str(), model.c_str(), os.c_str());
}
void TunnelCore::tunnelOn() {
  if (Call call{*this}; call && tunnelOn_) tunnelOn_();
}
void TunnelCore::tunnelOff() {
  if (Call call{*this}; call && tunnelOff_) tunnelOff_();
}
void TunnelCore::proxyOn() {
  if (Call call{*this}; call && proxyOn_) proxyOn_();
}
void TunnelCore::proxyOff() {
  if (Call call{*this}; call && proxyOff_) proxyOff_();
}

bool TunnelCore::version(std::string& out) {
  Call call{*this};
  if (!call || !version_) return false;
  // The text is copied while call still counts, so the library cannot be unloaded before the copy
  // is made.
  const char* text = version_();
  out = text ? text : "";
  return true;
}

std::optional<std::string> TunnelCore::property(const std::string& key) {
  Call call{*this};
  if (!call || !property_) return std::nullopt;
  const char* text = property_(key.c_str());
  // A null answer becomes an empty string; nullopt means that the library was not asked.
  return std::string(text ? text : "");
}

void TunnelCore::close() {
  void* handle;
  void (*closeFn)();
  {
    std::unique_lock lock(mutex_);
    if (closing_) return;
    closing_ = true;
    // Waiting releases the mutex, which leave() needs to count down. With two calls in flight the
    // count goes 2, 1, 0 and the last one wakes this thread. An entry point must not call close()
    // on its own thread, as its own count would never drop.
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    handle = handle_;
    closeFn = close_;
  }
  // Closing before any load still sets closing_, so a later load() gives OpenFailed.
  if (!handle) return;
  if (closeFn) closeFn();
  ::dlclose(handle);
  std::lock_guard lock(mutex_);
  handle_ = nullptr;
  option_ = nullptr;
  loop_ = nullptr;
  init_ = nullptr;
  tunnelOn_ = tunnelOff_ = proxyOn_ = proxyOff_ = close_ = nullptr;
  version_ = nullptr;
  property_ = nullptr;
}

}  // namespace helper

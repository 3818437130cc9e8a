#pragma once
// The tunnel core library as the helper holds it: the handle, the nine entry points, and a
// guard that keeps every call out of the library once it is being closed, so that no entry
// point can run after dlclose.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace helper {

class TunnelCore {
 public:
  enum class Load { Loaded, OpenFailed, SymbolMissing };

  // Opens the library (RTLD_NOW) and resolves the six required entry points, then the three
  // optional ones. A missing required one closes the library again; `missing` names it.
  Load load(const std::string& path, std::string* missing);
  bool loaded() const;

  bool hasOption() const { return has(&TunnelCore::option_); }
  bool hasLoop() const { return has(&TunnelCore::loop_); }
  bool hasInit() const { return has(&TunnelCore::init_); }
  bool hasTunnelOn() const { return has(&TunnelCore::tunnelOn_); }
  bool hasTunnelOff() const { return has(&TunnelCore::tunnelOff_); }
  bool hasProxyOn() const { return has(&TunnelCore::proxyOn_); }
  bool hasProxyOff() const { return has(&TunnelCore::proxyOff_); }
  bool hasVersion() const { return has(&TunnelCore::version_); }

  // Each call does nothing once the library is closing or closed.
  void option(const std::string& key, const std::string& value);
  void loop();
  void init(const std::string& app, const std::string& name, const std::string& brand,
            const std::string& model, const std::string& os);
  void tunnelOn();
  void tunnelOff();
  void proxyOn();
  void proxyOff();
  // A copy of the version text; false when there is none or the library is closed.
  bool version(std::string& out);
  // A property of the core ("state": "off" when no mode runs); none without the entry point.
  std::optional<std::string> property(const std::string& key);

  // Refuses new calls, waits for the calls in flight, calls TunnelClose when the library has
  // it, and closes the library. Never opens it again.
  void close();
  bool closed() const;

 private:
  class Call;
  template <class M>
  bool has(M TunnelCore::*member) const {
    std::lock_guard lock(mutex_);
    return this->*member != nullptr && !closing_;
  }
  bool enter();
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool closing_ = false;
  void* handle_ = nullptr;

  void (*option_)(const char*, const char*) = nullptr;
  void (*loop_)() = nullptr;
  void (*init_)(const char*, const char*, const char*, const char*, const char*) = nullptr;
  void (*tunnelOn_)() = nullptr;
  void (*tunnelOff_)() = nullptr;
  void (*proxyOn_)() = nullptr;
  void (*proxyOff_)() = nullptr;
  void (*close_)() = nullptr;
  const char* (*version_)() = nullptr;
  const char* (*property_)(const char*) = nullptr;
};

}  // namespace helper

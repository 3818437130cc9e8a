#pragma once
// The tunnel core inside Plenvik: the four calls the host makes in its own process (TunnelInit,
// TunnelVersion, TunnelProperty, TunnelClose). The library is opened from the path that is
// also sent to the helper (the setting "host.core_path"), on first use, in the calling thread.

#include <mutex>
#include <optional>
#include <string>

namespace host {

class CoreLibrary {
 public:
  explicit CoreLibrary(std::string path) : path_(std::move(path)) {}
  ~CoreLibrary();  // the library stays mapped: the process is ending
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  const std::string& path() const { return path_; }
  void init(const std::string& app, const std::string& name, const std::string& brand,
            const std::string& model, const std::string& osVersion);
  // Copies of the returned texts; none when the core cannot be loaded or returns none.
  std::optional<std::string> version();
  std::optional<std::string> property(const std::string& key);
  void close();

 private:
  bool loadLocked();

  const std::string path_;
  std::mutex mutex_;
  void* handle_ = nullptr;
  bool tried_ = false;
  void (*init_)(const char*, const char*, const char*, const char*, const char*) = nullptr;
  const char* (*version_)() = nullptr;
  const char* (*property_)(const char*) = nullptr;
  void (*close_)() = nullptr;
};

}  // namespace host

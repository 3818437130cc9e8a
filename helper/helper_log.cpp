#include "helper_log.h"

#include "shared/log_escape.h"

#include <unistd.h>

#include <mutex>

namespace helper {

namespace {
std::mutex mutex;
std::function<void(const std::string&)> sink;
}  // namespace

void logLine(const std::string& raw) {
  // Identifiers, paths and reasons come from callers: none of them can end or forge a line.
  const std::string line = plenvik::escapedForLog(raw);
  const std::string out = "com.plenvik424.mac.helper: " + line + "\n";
  std::lock_guard lock(mutex);
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
  if (sink) sink(line);
}

void setLogSink(std::function<void(const std::string&)> s) {
  std::lock_guard lock(mutex);
  sink = std::move(s);
}

}  // namespace helper

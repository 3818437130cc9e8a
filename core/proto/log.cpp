/*
 * The setters and the writer share one mutex, so the file is not closed under a line being written
 * and lines from several threads do not mix.
 */
#include "log.h"

#include "shared/log_escape.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace plenvik::net {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
FILE* logFile = nullptr;
std::string logName = "plenvik";

}  // namespace

void setLogFile(const std::string& path) {
  std::lock_guard lock(logMutex());
  if (logFile) std::fclose(logFile);
  // Mode "a" appends and "e" closes the file across exec. A failed open leaves null, so lines go
  // to standard error.
  logFile = path.empty() ? nullptr : std::fopen(path.c_str(), "ae");
}

void setLogName(const std::string& name) {
  std::lock_guard lock(logMutex());
  logName = name;
}

void logLine(std::string_view raw) {
  // Lines carry names, addresses and paths that peers chose: none of them can end the line.
  const std::string line = escapedForLog(raw);
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = int(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lock(logMutex());
  FILE* out = logFile ? logFile : stderr;
  std::fprintf(out, "%s.%03d %s: %.*s\n", stamp, ms, logName.c_str(), int(line.size()),
               line.data());
  // Flushed per line, so a crash does not lose what was already logged.
  std::fflush(out);
}

}  // namespace plenvik::net

// One log sink for the tunnel core and the node server: lines with a time stamp to a file or
// to standard error, control characters escaped. Callers never pass tokens or secrets.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace plenvik::net {

// Sends every later line to `path` (appending); the empty path means standard error.
void setLogFile(const std::string& path);
// A prefix for every line, for example "core" or "hive".
void setLogName(const std::string& name);
void logLine(std::string_view line);

template <typename... Parts>
void log(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  logLine(out.str());
}

}  // namespace plenvik::net

#pragma once
// The helper's log: one plain line per event on standard error (the service manager's
// journal), control characters escaped; never used as a format. Tests add a sink.

#include <functional>
#include <string>

namespace helper {

void logLine(const std::string& line);
// Replaces the test sink (nullptr removes it); lines still go to standard error.
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace helper

#pragma once
// The helper's log: one plain line per event on standard error (the service manager's
// journal). The line is written as it is, never used as a format. Tests add a sink.

#include "shared/log_escape.h"

#include <functional>
#include <string>
#include <string_view>

namespace helper {

void logLine(const std::string& line);
// Replaces the test sink (nullptr removes it); lines still go to standard error.
void setLogSink(std::function<void(const std::string&)> sink);

using plenvik::escapedForLog;

}  // namespace helper

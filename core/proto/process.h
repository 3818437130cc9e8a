// Runs one program with an argument list (never through a shell), reads its combined output
// while it runs, and ends it when it overruns its time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace plenvik::net {

struct ProgramResult {
  bool started = false;
  int exitCode = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  std::string output;  // standard output and standard error, at most `maxOutput` bytes
};

struct ProgramOptions {
  std::chrono::milliseconds timeout{5000};
  std::size_t maxOutput = 1 << 20;
  std::string input;      // written to its standard input, which is then closed
  std::string runAsUser;  // when not empty (and we are root): that user's ids, HOME and session bus
};

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options = {});

}  // namespace plenvik::net

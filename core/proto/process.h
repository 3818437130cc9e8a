// Runs one program with an argument list (never through a shell), reads its combined output
// while it runs, and ends it when it overruns its time. The program gets a clean environment
// (the session variables of the user it runs as, and the variables named by
// setPassedEnvironment from ours) and no descriptor of ours but its standard input, output
// and error.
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

// The names of our own environment variables that programs get as well (from a root-owned
// setting; none by default).
void setPassedEnvironment(std::vector<std::string> names);

// Marks a descriptor close-on-exec (sockets that the I/O library opens without the flag).
void closeOnExec(int fd);

}  // namespace plenvik::net

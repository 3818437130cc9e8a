// A stand-in of pkexec for tests: logs its arguments to "<argv0>.log" and then follows its
// scripted state "<argv0>.state.json":
//   {"exit": N}                        the authorisation ends with N (126: dismissed, 127: refused)
//   {"run": true, "env": {NAME: VALUE}} runs the program as pkexec would once authorised, with
//                                       only the given environment (pkexec clears the caller's)
//                                       and PKEXEC_UID, the caller's user
// Without a state it ends with 127, as pkexec does without an authorisation agent.

#include "fake_files.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  fakes::logLine(self, fakes::arguments(args));
  const fakes::Json state = fakes::readState(self);
  if (!state.value("run", false) || args.empty()) return state.value("exit", 127);

  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const bool scripted = state.contains("env") && state["env"].is_object();
  if (scripted)
    for (const auto& [name, value] : state["env"].items())
      env.push_back(name + "=" + value.get<std::string>());
  if (!scripted || !state["env"].contains("PKEXEC_UID"))
    env.push_back("PKEXEC_UID=" + std::to_string(::getuid()));
  std::vector<char*> envp, argp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  ::execve(argp[0], argp.data(), envp.data());
  std::perror("fake-pkexec: cannot run the program");
  return 127;
}

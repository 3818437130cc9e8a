/*
 * An external command, run as the configured user, reads, sets and restores the system proxy. set
 * keeps the output of "get" in previous_, and restore hands it back unchanged as one argument.
 */
#include "system_proxy.h"

#include "../proto/log.h"
#include "../proto/process.h"

namespace plenvik::core {

void SystemProxy::set(const std::string& host, unsigned httpPort, unsigned socksPort) {
  if (command_.empty()) return;
  net::ProgramOptions o;
  o.runAsUser = user_;
  const auto before = net::runProgram(command_, {"get"}, o);
  if (!before.started || before.exitCode != 0) {
    net::log("the system proxy command cannot read the current setting; it is not changed");
    return;
  }
  previous_ = before.output;
  // Marked before the command runs with "set", so restore also follows a set that failed.
  saved_ = true;
  const auto r = net::runProgram(
      command_, {"set", host, std::to_string(httpPort), host, std::to_string(socksPort)}, o);
  if (r.exitCode != 0)
    net::log("the system proxy command failed to set the proxy (exit ", r.exitCode, ")");
}

void SystemProxy::restore() {
  if (command_.empty() || !saved_) return;
  net::ProgramOptions o;
  o.runAsUser = user_;
  const auto r = net::runProgram(command_, {"restore", previous_}, o);
  if (r.exitCode != 0)
    net::log("the system proxy command failed to restore the setting (exit ", r.exitCode, ")");
  // Cleared whatever the exit code, so a second restore does nothing.
  saved_ = false;
}

}  // namespace plenvik::core

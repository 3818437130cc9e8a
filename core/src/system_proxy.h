// The desktop's proxy setting, changed through a configured command:
//   <command> get                                  prints the current setting (kept as text)
//   <command> set <host> <httpPort> <host> <socksPort>
//   <command> restore <text printed by get>
// Without a configured command the system proxy is left alone.
#pragma once

#include <string>

namespace plenvik::core {

class SystemProxy {
 public:
  SystemProxy(std::string command, std::string user)
      : command_(std::move(command)), user_(std::move(user)) {}
  void set(const std::string& host, unsigned httpPort, unsigned socksPort);
  void restore();

 private:
  std::string command_, user_;
  bool saved_ = false;
  std::string previous_;
};

}  // namespace plenvik::core

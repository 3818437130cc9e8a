#pragma once
// A STUN binding request (RFC 5389) over UDP: the address and port the server saw.

#include <chrono>
#include <string>

namespace extension {

struct StunResult {
  bool ok = false;
  std::string ip;
  int port = 0;
  std::string error;
};

StunResult stunBinding(const std::string& server, const std::string& port, bool preferIPv6,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace extension

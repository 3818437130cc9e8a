// The core's own settings: a JSON object of dotted keys in a root-owned file whose path is
// fixed when the library is built. A missing file or key gives the built-in value; a file that
// anyone but root (or the user the core runs as) could change, or a folder above it, is not
// read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plenvik::core {

struct CoreSettings {
  // "node.trustedCaFile": the PEM roots a node's certificate must chain to (built in: the
  // authority the build names); never the system's roots. Empty: no node is trusted.
  std::string trustedCaFile = PLENVIK_NODE_CA_FILE;
  int connectWaitMs = 3000;  // "node.connectWaitMs": how long On waits for the first session
  // "node.maxStreamWindow": how far a stream's receive window grows (bytes).
  std::uint32_t maxStreamWindow = 16 * 1024 * 1024;
  int threads = 0;  // "core.threads": loop threads and node sessions; 0: the cores, at most 8
  std::string guestProofSecret;       // "guest.proofSecret"
  std::string securityVersion = "1";  // "guest.securityVersion"
  std::string securityVersionKey =
      "5d1c0e6f2a7b48e39c4f0b21a6d8e7c3";                         // "guest.securityVersionKey"
  std::string signKey = "a3f9e2d47b1c4e8f9a0b6c5d2e1f7a84";       // "guest.signKey"
  std::string networkTool = "/usr/libexec/plenvik/networksetup";  // "network.tool"
  std::string systemProxyCommand;  // "systemProxy.command": empty: the system proxy is left alone
  std::string systemProxyUser;     // "systemProxy.user": run that command as this user
  std::string proxyAddress = "127.0.0.1";  // "proxy.address"
  std::uint16_t httpPort = 9876;           // "proxy.httpPort"
  std::uint16_t socksPort = 1234;          // "proxy.socksPort"
  int headTimeoutMs =
      10000;  // "proxy.headTimeoutMs": a request head (HTTP, SOCKS5) must be in by then
  // "tools.passEnvironment": names of the core's own environment variables that the programs
  // it runs get besides their clean environment (tests point their stand-ins at state this way).
  std::vector<std::string> passEnvironment;
  std::string tunDevice = "plvk0";           // "tunnel.device"
  int tunMtu = 1400;                         // "tunnel.mtu"
  std::string tunAddress = "100.64.0.2";     // "tunnel.address"
  std::string tunAddress6 = "fd64:6470::2";  // "tunnel.address6"
  std::string resolver = "100.64.164.3";     // "tunnel.resolver"
  int maxHostRoutes = 8192;                  // "tunnel.maxHostRoutes"
  bool tunOffload = true;    // "tunnel.offload": checksum and segmentation offload on the device
  bool tunDatagrams = true;  // "tunnel.datagrams": packets over UDP where the node offers it
  std::uint32_t regexMatchLimit = 100000;  // "rules.matchLimit"
  std::string logFile;                     // "log.file": empty: standard error

  // Reads the file; a missing or unreadable file gives the built-in values (and a log line
  // when it exists but cannot be read).
  static CoreSettings load(const std::string& path);
};

// The path compiled into this build of the library.
const char* coreSettingsPath();

}  // namespace plenvik::core

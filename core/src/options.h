// The options the helper passes with TunnelOption, as texts, and what they mean once parsed.
// docs/core.md lists every key and value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plenvik::core {

struct OptionTexts {
  std::string tlsMode = "31", dnsMode = "hide", dnsServer;
  std::string hiveIp, hive, hivePort, dnsProtocol = "tls";
  std::string linkupLimit = "6400", linkdownLimit = "0", ipv6 = "off";
  std::string app, token, uid, device, version;
  std::string forceRouting = "on";
  std::string domainWhitelist, domainBlacklist;
  // Address items gathered since the last start; each start takes them.
  std::vector<std::string> cidrWhitelist, cidrBlacklist;

  // False for an unknown key (which is logged and ignored).
  bool set(const std::string& key, const std::string& value);
};

enum class DnsMode { Hide, Direct, Tunnel };
enum class DnsProtocol { Tls, Udp };

// TLS mode bits.
inline constexpr unsigned kTls12 = 1, kTls13 = 2, kTlsServerName = 4, kTlsResume = 8,
                          kTlsNoDelay = 16;

struct ParsedOptions {
  unsigned tlsBits = 31;
  DnsMode dnsMode = DnsMode::Hide;
  std::string dnsServer;  // an address, or empty for the node's own resolver
  std::string nodeAddress, nodeHost;
  std::uint16_t nodePort = 0;
  DnsProtocol dnsProtocol = DnsProtocol::Tls;
  std::uint64_t uploadBytesPerSecond = 0;  // 0: no limit
  std::uint64_t downloadBytesPerSecond = 0;
  bool ipv6 = false;
  bool forced = true;
  std::string app, token, uid, device, version;
};

ParsedOptions parseOptions(const OptionTexts& t);
// "6400" or "6400.5" KiB/s as bytes per second; `fallback` for text that is no number.
std::uint64_t parseLimit(const std::string& text, std::uint64_t fallback);

}  // namespace plenvik::core

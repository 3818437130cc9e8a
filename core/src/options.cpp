/*
 * Collects option texts by key and turns them into typed settings. Texts are stored unchecked by
 * set and judged only in parseOptions, where a value that cannot be used falls back to a default,
 * or to an empty or zero field, instead of failing the whole. The domain and CIDR lists are not
 * part of the parsed result.
 */
#include "options.h"

#include "../proto/addr.h"
#include "../proto/log.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plenvik::core {

bool OptionTexts::set(const std::string& key, const std::string& value) {
  struct Field {
    const char* key;
    std::string OptionTexts::*field;
  };
  // Pointers to members let one loop serve all single-valued keys; a repeated key overwrites the
  // earlier text. The two CIDR keys below append instead.
  static const Field fields[] = {
      {"TLSMode", &OptionTexts::tlsMode},
      {"DNSMode", &OptionTexts::dnsMode},
      {"DNSServer", &OptionTexts::dnsServer},
      {"HiveIP", &OptionTexts::hiveIp},
      {"Hive", &OptionTexts::hive},
      {"HivePort", &OptionTexts::hivePort},
      {"DNSProtocol", &OptionTexts::dnsProtocol},
      {"LinkupLimit", &OptionTexts::linkupLimit},
      {"LinkdownLimit", &OptionTexts::linkdownLimit},
      {"IPv6", &OptionTexts::ipv6},
      {"App", &OptionTexts::app},
      {"Token", &OptionTexts::token},
      {"UID", &OptionTexts::uid},
      {"Device", &OptionTexts::device},
      {"Version", &OptionTexts::version},
      {"ForceRouting", &OptionTexts::forceRouting},
      {"DomainWhitelist", &OptionTexts::domainWhitelist},
      {"DomainBlacklist", &OptionTexts::domainBlacklist},
  };
  for (const auto& f : fields) {
    if (key == f.key) {
      this->*f.field = value;
      return true;
    }
  }
  if (key == "CIDRWhitelist") {
    cidrWhitelist.push_back(value);
    return true;
  }
  if (key == "CIDRBlacklist") {
    cidrBlacklist.push_back(value);
    return true;
  }
  return false;
}

std::uint64_t parseLimit(const std::string& raw, std::uint64_t fallback) {
  const std::string text = net::trimmed(raw);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number, so "6400k" gives the fallback, as do "inf" and "nan". The
  // upper bound keeps the product within 64 bits. "6400.5" becomes 6554112. The fallback is
  // returned as it is, so it must already be in bytes.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1e12) return fallback;
  return std::uint64_t(v * 1024.0);
}

namespace {

bool isOn(const std::string& v) { return v == "on" || v == "true" || v == "1" || v == "yes"; }

}  // namespace

ParsedOptions parseOptions(const OptionTexts& t) {
  ParsedOptions p;
  unsigned bits = 0;
  const std::string tls = net::trimmed(t.tlsMode);
  const auto r = std::from_chars(tls.data(), tls.data() + tls.size(), bits);
  if (r.ec != std::errc() || r.ptr != tls.data() + tls.size() || bits > 31) {
    net::log("TLSMode \"", t.tlsMode, "\" is not a mode; 31 is used");
    bits = 31;
  }
  // At least one TLS version must remain: "12" has only the server name and resume bits and
  // becomes 15.
  if (!(bits & (kTls12 | kTls13))) bits |= kTls12 | kTls13;
  p.tlsBits = bits;

  if (t.dnsMode == "direct")
    p.dnsMode = DnsMode::Direct;
  else if (t.dnsMode == "tunnel")
    p.dnsMode = DnsMode::Tunnel;
  else
    p.dnsMode = DnsMode::Hide;

  if (auto a = net::parseAddress(t.dnsServer))
    p.dnsServer = a->to_string();
  else if (!net::trimmed(t.dnsServer).empty())
    net::log("DNSServer \"", t.dnsServer, "\" is not an address; the node's resolver is used");

  p.nodeAddress = net::trimmed(t.hiveIp);
  p.nodeHost = net::trimmed(t.hive);
  unsigned port = 0;
  const std::string portText = net::trimmed(t.hivePort);
  const auto pr = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Parsed into a wider type first, so that 65536 is rejected and not wrapped to 0. A port that
  // cannot be used stays 0, a value with which NodeLink does not try to connect.
  if (pr.ec == std::errc() && pr.ptr == portText.data() + portText.size() && port > 0 &&
      port < 65536)
    p.nodePort = std::uint16_t(port);

  if (t.dnsProtocol == "udp")
    p.dnsProtocol = DnsProtocol::Udp;
  else {
    if (t.dnsProtocol != "tls")
      net::log("DNSProtocol \"", t.dnsProtocol, "\" is unknown; tls is used");
    p.dnsProtocol = DnsProtocol::Tls;
  }
  p.uploadBytesPerSecond = parseLimit(t.linkupLimit, 6400 * 1024);
  p.downloadBytesPerSecond = parseLimit(t.linkdownLimit, 0);
  p.ipv6 = isOn(t.ipv6);
  // Only these two exact texts turn forcing off; an empty or unknown value leaves it on, whereas
  // an unknown IPv6 value counts as off.
  p.forced = !(t.forceRouting == "auto" || t.forceRouting == "off");
  p.app = t.app;
  p.token = t.token;
  p.uid = t.uid;
  p.device = t.device;
  p.version = t.version;
  return p;
}

}  // namespace plenvik::core

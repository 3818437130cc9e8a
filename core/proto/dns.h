// The few DNS message operations the core's resolver and the test servers need.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenvik::net {

inline constexpr std::uint16_t kDnsA = 1;
inline constexpr std::uint16_t kDnsAAAA = 28;

struct DnsQuestion {
  std::uint16_t id = 0;
  std::string name;  // lower case, without the final dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

std::optional<DnsQuestion> parseDnsQuestion(const std::vector<std::uint8_t>& msg);
// An answer to `query` with no records and the given response code (0: no error, 2: server
// failure).
std::vector<std::uint8_t> dnsEmptyAnswer(const std::vector<std::uint8_t>& query,
                                         std::uint8_t rcode);
// The A and AAAA addresses among the answer records of a response.
std::vector<asio::ip::address> dnsAnswerAddresses(const std::vector<std::uint8_t>& msg);
std::vector<std::uint8_t> dnsBuildQuery(const std::string& name, std::uint16_t type,
                                        std::uint16_t id);
// An answer to `query` with one record per address of the asked family.
std::vector<std::uint8_t> dnsBuildAnswer(const std::vector<std::uint8_t>& query,
                                         const std::vector<asio::ip::address>& addresses,
                                         std::uint32_t ttl);
std::uint16_t dnsId(const std::vector<std::uint8_t>& msg);
// The lowest TTL of a successful answer's records (seconds); nothing for an answer without
// records, a failure or a message that does not parse.
std::optional<std::uint32_t> dnsAnswerTtl(const std::vector<std::uint8_t>& msg);
// Lowers every record's TTL by `seconds` (not below 0), for an answer served from a cache.
void dnsAgeTtls(std::vector<std::uint8_t>& msg, std::uint32_t seconds);
void setDnsId(std::vector<std::uint8_t>& msg, std::uint16_t id);

}  // namespace plenvik::net

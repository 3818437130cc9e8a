/*
 * Swaps one address of a raw IPv4 or IPv6 packet in place and repairs the checksums that cover it
 * from the old and new address bytes alone, so the payload is never summed again. Both public
 * rewriters go through one routine, which checks lengths before it writes, saves the old address,
 * then adjusts the IPv4 header and the transport checksum. No state is kept between calls.
 */
#include "packet.h"

#include <cstring>

namespace plenvik::hive {
namespace {

std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// RFC 1624: HC' = ~(~HC + ~m + m') for every 16-bit word m that became m'.
std::uint16_t adjust(std::uint16_t checksum, const std::uint8_t* before, const std::uint8_t* after,
                     std::size_t len) {
  // With checksum 0x1234 and a word going from 0x0A00 to 0x6440, the sum is 0xEDCB + 0xF5FF +
  // 0x6440 = 0x2480A, which folds to 0x480C and gives 0xB7F3.
  std::uint32_t sum = std::uint16_t(~checksum);
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    sum += std::uint16_t(~load16(before + i));
    sum += load16(after + i);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

void fixTransport(std::uint8_t* p, std::size_t n, std::size_t l4, int proto,
                  const std::uint8_t* before, const std::uint8_t* after, std::size_t len,
                  bool partial) {
  std::size_t at = 0;
  // Other protocols are left alone; ICMP for IPv4, for one, does not cover the addresses in its
  // checksum.
  if (proto == 6)
    at = l4 + 16;  // TCP
  else if (proto == 17)
    at = l4 + 6;  // UDP
  else if (proto == 58)
    at = l4 + 2;  // ICMPv6 (its checksum covers the addresses)
  else
    return;
  if (at + 2 > n) return;
  const std::uint16_t old = load16(p + at);
  if (partial) {
    // The field is the (uncomplemented) pseudo-header sum: it changes by the same words.
    store16(p + at, std::uint16_t(~adjust(std::uint16_t(~old), before, after, len)));
    return;
  }
  if (proto == 17 && old == 0) return;  // IPv4 UDP without a checksum
  std::uint16_t now = adjust(old, before, after, len);
  // A zero field would tell the receiver that there is no checksum; 0xFFFF is the same value in
  // one's-complement arithmetic.
  if (proto == 17 && now == 0) now = 0xFFFF;
  store16(p + at, now);
}

bool rewrite(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 16>& address,
             bool source, bool partial) {
  if (n < 1) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    if (n < 20 || ihl < 20 || ihl > n) return false;
    std::uint8_t* field = p + (source ? 12 : 16);
    std::uint8_t before[4];
    // The old bytes must be saved before the overwrite, as both checksum updates need them.
    std::memcpy(before, field, 4);
    std::memcpy(field, address.data(), 4);
    store16(p + 10, adjust(load16(p + 10), before, field, 4));
    // Later fragments hold payload where the transport header would be, so a fix there would
    // corrupt data.
    const bool firstFragment = (load16(p + 6) & 0x1FFF) == 0;
    if (firstFragment) fixTransport(p, n, ihl, p[9], before, field, 4, partial);
    return true;
  }
  if (version == 6) {
    if (n < 40) return false;
    std::uint8_t* field = p + (source ? 8 : 24);
    std::uint8_t before[16];
    std::memcpy(before, field, 16);
    std::memcpy(field, address.data(), 16);
    // IPv6 has no header checksum, so only the transport one changes.
    fixTransport(p, n, 40, p[6], before, field, 16, partial);
    return true;
  }
  return false;
}

}  // namespace

std::optional<PacketAddresses> readAddresses(const std::uint8_t* p, std::size_t n) {
  if (n < 1) return std::nullopt;
  PacketAddresses a;
  a.version = p[0] >> 4;
  if (a.version == 4 && n >= 20) {
    // IPv4 fills four bytes; the other twelve stay zero.
    std::memcpy(a.source.data(), p + 12, 4);
    std::memcpy(a.destination.data(), p + 16, 4);
    return a;
  }
  if (a.version == 6 && n >= 40) {
    std::memcpy(a.source.data(), p + 8, 16);
    std::memcpy(a.destination.data(), p + 24, 16);
    return a;
  }
  return std::nullopt;
}

bool rewriteSource(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 16>& a,
                   bool partial) {
  return rewrite(p, n, a, true, partial);
}
bool rewriteDestination(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 16>& a,
                        bool partial) {
  return rewrite(p, n, a, false, partial);
}

bool ipv4HeaderChecksumOk(const std::uint8_t* p, std::size_t n) {
  if (n < 20) return false;
  const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  if (ihl > n) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ihl; i += 2) sum += load16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Summed together with its own checksum field, a valid header folds to all ones.
  return sum == 0xFFFF;
}

}  // namespace plenvik::hive

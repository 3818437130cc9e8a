// Address rewriting of IP packets with their checksums fixed, for the node's per-session
// address translation: a client's packets leave with the address the node gave its session,
// and the answers go back with the client's own address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace plenvik::hive {

struct PacketAddresses {
  int version = 0;                                       // 4 or 6
  std::array<std::uint8_t, 16> source{}, destination{};  // IPv4 in the first four bytes
};

std::optional<PacketAddresses> readAddresses(const std::uint8_t* p, std::size_t n);
// Replaces the source (or destination) address and updates the IP, TCP, UDP and ICMPv6
// checksums. False for a packet that is too short or of another version. With
// `partialChecksum` the transport checksum field holds only the pseudo-header sum (an offload
// packet whose checksum the receiving device completes), which is updated as such.
bool rewriteSource(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 16>& address,
                   bool partialChecksum = false);
bool rewriteDestination(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 16>& address,
                        bool partialChecksum = false);
// The one's-complement sum check of the IPv4 header (true when it is valid), for the tests.
bool ipv4HeaderChecksumOk(const std::uint8_t* p, std::size_t n);

}  // namespace plenvik::hive

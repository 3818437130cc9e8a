// IP packets for the tests of the packet code, and checksums computed from scratch (not by the
// code under test).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace packets {

inline std::uint16_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(sum);
}

inline std::size_t transportOffset(const std::vector<std::uint8_t>& p) {
  return (p[0] >> 4) == 4 ? std::size_t(p[0] & 15) * 4 : 40;
}
inline std::uint8_t protocolOf(const std::vector<std::uint8_t>& p) {
  return (p[0] >> 4) == 4 ? p[9] : p[6];
}

// The pseudo-header sum of the packet's transport segment.
inline std::uint16_t pseudoSum(const std::vector<std::uint8_t>& p) {
  const std::size_t l4 = transportOffset(p);
  const std::size_t len = p.size() - l4;
  std::vector<std::uint8_t> pseudo;
  if ((p[0] >> 4) == 4)
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  else
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  pseudo.insert(pseudo.end(), {0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0, protocolOf(p)});
  return sum16(pseudo.data(), pseudo.size());
}

inline std::size_t checksumAt(const std::vector<std::uint8_t>& p) {
  return transportOffset(p) + (protocolOf(p) == 6 ? 16 : 6);
}

// The TCP or UDP checksum checked from scratch over the pseudo-header and the segment.
inline bool transportChecksumOk(const std::vector<std::uint8_t>& p) {
  const std::size_t l4 = transportOffset(p);
  return sum16(p.data() + l4, p.size() - l4, pseudoSum(p)) == 0xFFFF;
}

inline bool ipv4HeaderOk(const std::vector<std::uint8_t>& p) {
  return (p[0] >> 4) != 4 || sum16(p.data(), std::size_t(p[0] & 15) * 4) == 0xFFFF;
}

// Writes the IPv4 header checksum and the complete TCP or UDP checksum, from scratch.
inline void fixChecksums(std::vector<std::uint8_t>& p) {
  if ((p[0] >> 4) == 4) {
    p[10] = p[11] = 0;
    const std::uint16_t c = std::uint16_t(~sum16(p.data(), std::size_t(p[0] & 15) * 4));
    p[10] = std::uint8_t(c >> 8);
    p[11] = std::uint8_t(c);
  }
  const std::size_t l4 = transportOffset(p), at = checksumAt(p);
  p[at] = p[at + 1] = 0;
  std::uint16_t c = std::uint16_t(~sum16(p.data() + l4, p.size() - l4, pseudoSum(p)));
  if (protocolOf(p) == 17 && c == 0) c = 0xFFFF;
  p[at] = std::uint8_t(c >> 8);
  p[at + 1] = std::uint8_t(c);
}

// An IPv4 or IPv6 TCP (or UDP) packet from 100.64.0.2 / fd64:6470::2 port 40000 to
// 203.0.113.10 / 2001:db8::10 port 80 whose payload byte i is `i * 7 + 1`, with complete
// checksums. TCP: sequence 1000, flags as given.
inline std::vector<std::uint8_t> packet(int version, std::uint8_t proto, std::size_t payload,
                                        std::uint8_t tcpFlags = 0x18) {
  const std::size_t ip = version == 4 ? 20 : 40, l4 = proto == 6 ? 20 : 8;
  std::vector<std::uint8_t> p(ip + l4 + payload, 0);
  const std::size_t total = p.size();
  if (version == 4) {
    const std::uint8_t h[20] = {0x45,
                                0,
                                std::uint8_t(total >> 8),
                                std::uint8_t(total),
                                0x12,
                                0x34,
                                0x40,
                                0,
                                64,
                                proto,
                                0,
                                0,
                                100,
                                64,
                                0,
                                2,
                                203,
                                0,
                                113,
                                10};
    std::memcpy(p.data(), h, 20);
  } else {
    const std::size_t len = total - 40;
    const std::uint8_t h[8] = {0x60, 0, 0, 0, std::uint8_t(len >> 8), std::uint8_t(len), proto, 64};
    std::memcpy(p.data(), h, 8);
    const std::uint8_t src[16] = {0xfd, 0x64, 0x64, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const std::uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    std::memcpy(p.data() + 8, src, 16);
    std::memcpy(p.data() + 24, dst, 16);
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0x9c;  // 40000
  t[1] = 0x40;
  t[3] = 80;
  if (proto == 6) {
    t[4] = 0;
    t[5] = 0;
    t[6] = 0x03;
    t[7] = 0xe8;   // 1000
    t[12] = 0x50;  // 20 bytes
    t[13] = tcpFlags;
    t[14] = 0xff;
    t[15] = 0xff;
  } else {
    t[4] = std::uint8_t((l4 + payload) >> 8);
    t[5] = std::uint8_t(l4 + payload);
  }
  for (std::size_t i = 0; i < payload; ++i) p[ip + l4 + i] = std::uint8_t(i * 7 + 1);
  fixChecksums(p);
  return p;
}

// The same packet as a sending kernel hands it out with checksum offload: the transport
// checksum field holds the pseudo-header sum only.
inline std::vector<std::uint8_t> partial(std::vector<std::uint8_t> p) {
  const std::size_t at = checksumAt(p);
  const std::uint16_t s = pseudoSum(p);
  p[at] = std::uint8_t(s >> 8);
  p[at + 1] = std::uint8_t(s);
  return p;
}

}  // namespace packets

#include "offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plenvik::net {
namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
// Segments smaller than this are no real segmentation request (and would let a peer make the
// kernel cut 64 KiB into tens of thousands of packets).
constexpr std::uint16_t kMinGsoSize = 64;

std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, std::uint16_t(v >> 16));
  store16(p + 2, std::uint16_t(v));
}
std::uint16_t loadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
void storeLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

// The pseudo-header sum of a transport segment of `length` bytes.
std::uint64_t pseudoSum(const std::uint8_t* ip, std::uint8_t proto, std::size_t length) {
  const bool v4 = (ip[0] >> 4) == 4;
  std::uint64_t sum = v4 ? onesSum(ip + 12, 8) : onesSum(ip + 8, 32);
  return sum + proto + std::uint64_t(length);
}

// Where the transport header starts and which protocol it is, for the shapes we segment and
// check: IPv4 without fragments, IPv6 without extension headers.
bool transport(const std::uint8_t* p, std::size_t n, std::size_t& l4, std::uint8_t& proto) {
  if (n < 20) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    l4 = std::size_t(p[0] & 0x0F) * 4;
    if (l4 < 20 || l4 > n || (load16(p + 6) & 0x3FFF) != 0) return false;
    proto = p[9];
    return true;
  }
  if (version == 6 && n >= 40) {
    l4 = 40;
    proto = p[6];
    return true;
  }
  return false;
}

bool lengthMatches(const std::uint8_t* p, std::size_t n) {
  if ((p[0] >> 4) == 4) return load16(p + 2) == n;
  return std::size_t(load16(p + 4)) + 40 == n;
}

void setIpLength(std::uint8_t* q, std::size_t total, std::uint16_t id) {
  if ((q[0] >> 4) == 4) {
    const std::size_t ihl = std::size_t(q[0] & 0x0F) * 4;
    store16(q + 2, std::uint16_t(total));
    store16(q + 4, id);
    store16(q + 10, 0);
    store16(q + 10, std::uint16_t(~foldSum(onesSum(q, ihl))));
  } else {
    store16(q + 4, std::uint16_t(total - 40));
  }
}

}  // namespace

std::uint64_t onesSum(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
  // Summed as native 64-bit words with end-around carry; the folded result is swapped into
  // network order at the end (the one's-complement sum does not depend on the byte order).
  std::uint64_t acc = 0;
  const auto add = [&acc](std::uint64_t v) {
    acc += v;
    acc += acc < v ? 1 : 0;
  };
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    add(v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    add(v);
    p += 2;
    n -= 2;
  }
  if (n) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, last, 2);
    add(v);
  }
  std::uint16_t folded = foldSum(acc);
  if constexpr (std::endian::native == std::endian::little)
    folded = std::uint16_t(folded >> 8 | folded << 8);
  return sum + folded;
}

std::uint16_t foldSum(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(sum);
}

VnetHeader loadVnet(const std::uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = loadLe16(p + 2);
  h.gsoSize = loadLe16(p + 4);
  h.csumStart = loadLe16(p + 6);
  h.csumOffset = loadLe16(p + 8);
  return h;
}

void storeVnet(std::uint8_t* p, const VnetHeader& h) {
  p[0] = h.flags;
  p[1] = h.gsoType;
  storeLe16(p + 2, h.hdrLen);
  storeLe16(p + 4, h.gsoSize);
  storeLe16(p + 6, h.csumStart);
  storeLe16(p + 8, h.csumOffset);
}

unsigned offloadNeeded(const VnetHeader& h) {
  unsigned need = h.needsCsum() ? kOffloadCsum : 0;
  switch (h.gsoType & ~VnetHeader::kGsoEcn) {
    case VnetHeader::kGsoTcp4:
      need |= kOffloadTso4;
      break;
    case VnetHeader::kGsoTcp6:
      need |= kOffloadTso6;
      break;
    case VnetHeader::kGsoUdpL4:
      need |= kOffloadUso;
      break;
    default:
      break;
  }
  return need;
}

const char* checkVnet(const VnetHeader& h, const std::uint8_t* p, std::size_t n,
                      unsigned accepted) {
  if (n < 20 || n > kMaxPacket) return "bad packet length";
  if (h.flags & ~VnetHeader::kNeedsCsum) return "unknown offload flags";
  const std::uint8_t type = h.gsoType & ~VnetHeader::kGsoEcn;
  if (type != VnetHeader::kGsoNone && type != VnetHeader::kGsoTcp4 &&
      type != VnetHeader::kGsoTcp6 && type != VnetHeader::kGsoUdpL4)
    return "unknown segmentation type";
  if ((offloadNeeded(h) & ~accepted) != 0) return "offload not agreed";
  if (h.needsCsum() && (h.csumStart < 20 || std::size_t(h.csumStart) + h.csumOffset + 2 > n))
    return "checksum position outside the packet";
  if (type == VnetHeader::kGsoNone) {
    if ((h.gsoType & VnetHeader::kGsoEcn) || h.gsoSize || h.hdrLen > n)
      return "segmentation fields without segmentation";
    return nullptr;
  }
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!h.needsCsum() || !transport(p, n, l4, proto) || !lengthMatches(p, n) || h.csumStart != l4 ||
      h.hdrLen > n || h.gsoSize < kMinGsoSize)
    return "malformed segmentation packet";
  const int version = p[0] >> 4;
  if (type == VnetHeader::kGsoUdpL4) {
    if (proto != kUdp || h.csumOffset != 6 || l4 + 8 > n || (h.gsoType & VnetHeader::kGsoEcn))
      return "malformed UDP segmentation packet";
    return nullptr;
  }
  if ((type == VnetHeader::kGsoTcp4) != (version == 4) || proto != kTcp || h.csumOffset != 16 ||
      l4 + 20 > n || (p[l4 + 12] >> 4) < 5 || l4 + std::size_t(p[l4 + 12] >> 4) * 4 > n)
    return "malformed TCP segmentation packet";
  return nullptr;
}

void completeChecksum(std::uint8_t* p, std::size_t n, const VnetHeader& h) {
  if (!h.needsCsum() || std::size_t(h.csumStart) + h.csumOffset + 2 > n) return;
  std::uint16_t sum = std::uint16_t(~foldSum(onesSum(p + h.csumStart, n - h.csumStart)));
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (sum == 0 && h.csumOffset == 6 && transport(p, n, l4, proto) && proto == kUdp) sum = 0xFFFF;
  store16(p + h.csumStart + h.csumOffset, sum);
}

bool segment(const std::uint8_t* p, std::size_t n, const VnetHeader& h, std::vector<Slice>& out) {
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!h.gso() || !transport(p, n, l4, proto) || h.gsoSize == 0) return false;
  const bool tcp = proto == kTcp;
  if (!tcp && proto != kUdp) return false;
  const std::size_t headers = tcp ? l4 + std::size_t(p[l4 + 12] >> 4) * 4 : l4 + 8;
  if (headers > n || (tcp && headers < l4 + 20)) return false;
  const std::size_t payload = n - headers;
  const std::size_t mss = h.gsoSize;
  const bool v4 = (p[0] >> 4) == 4;
  const std::uint16_t id = v4 ? load16(p + 4) : 0;
  const std::uint32_t seq = tcp ? load32(p + l4 + 4) : 0;
  const std::uint8_t flags = tcp ? p[l4 + 13] : 0;
  std::size_t off = 0;
  std::uint16_t i = 0;
  do {
    const std::size_t len = std::min(mss, payload - off);
    const std::size_t total = headers + len;
    Slice s{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + total)};
    std::memset(s.data(), 0, kVnetHeader);
    std::uint8_t* q = s.data() + kVnetHeader;
    std::memcpy(q, p, headers);
    std::memcpy(q + headers, p + headers + off, len);
    setIpLength(q, total, std::uint16_t(id + i));
    const bool last = off + len >= payload;
    if (tcp) {
      store32(q + l4 + 4, seq + std::uint32_t(off));
      std::uint8_t f = flags;
      if (!last) f &= std::uint8_t(~(kFin | kPsh));
      if (i > 0) f &= std::uint8_t(~kCwr);
      q[l4 + 13] = f;
      store16(q + l4 + 16, 0);
      const auto sum = pseudoSum(q, kTcp, total - l4) + onesSum(q + l4, total - l4);
      store16(q + l4 + 16, std::uint16_t(~foldSum(sum)));
    } else {
      store16(q + l4 + 4, std::uint16_t(8 + len));
      store16(q + l4 + 6, 0);
      const auto sum = pseudoSum(q, kUdp, total - l4) + onesSum(q + l4, total - l4);
      std::uint16_t c = std::uint16_t(~foldSum(sum));
      store16(q + l4 + 6, c == 0 ? 0xFFFF : c);
    }
    out.push_back(std::move(s));
    off += len;
    ++i;
  } while (off < payload);
  return true;
}

std::uint32_t flowHash(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  const auto mix = [&h](const std::uint8_t* b, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) h = (h ^ b[i]) * 16777619u;
  };
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (n >= 20 && (p[0] >> 4) == 4) {
    mix(p + 9, 1);
    mix(p + 12, 8);
  } else if (n >= 40 && (p[0] >> 4) == 6) {
    mix(p + 6, 1);
    mix(p + 8, 32);
  } else {
    return 0;
  }
  if (transport(p, n, l4, proto) && (proto == kTcp || proto == kUdp) && l4 + 4 <= n) mix(p + l4, 4);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

bool transportChecksumOk(const std::uint8_t* p, std::size_t n) {
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!transport(p, n, l4, proto) || (proto != kTcp && proto != kUdp)) return false;
  return foldSum(pseudoSum(p, proto, n - l4) + onesSum(p + l4, n - l4)) == 0xFFFF;
}

}  // namespace plenvik::net

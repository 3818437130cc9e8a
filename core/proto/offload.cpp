#include "offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plenvik::net {
namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17;
constexpr std::uint8_t kFin = kTcpFin, kSyn = kTcpSyn, kRst = kTcpRst, kPsh = 0x08, kUrg = 0x20,
                       kCwr = 0x80;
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

// FNV-1a over the bytes given, then a final mix so that the low bits (a session's index)
// depend on all of them.
struct Fnv {
  std::uint32_t h = 2166136261u;
  void mix(const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  }
  std::uint32_t done() const {
    std::uint32_t x = h ^ (h >> 16);
    x *= 0x7feb352du;
    return x ^ (x >> 15);
  }
};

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

// A TCP segment of a batch that coalesce() looks at, and whether it may be merged: an IPv4
// (without options) or IPv6 data segment of a version the device takes merged, complete (empty
// virtio-net header, right lengths and checksums) and without the flags that keep it apart.
struct Segment {
  const std::uint8_t* ip = nullptr;
  std::size_t n = 0, l4 = 0, headers = 0;
  bool mergeable = false;
};

bool tcpSegment(const Slice& s, unsigned bits, Segment& seg) {
  if (s.length < kVnetHeader + 20) return false;
  const std::uint8_t* p = s.data() + kVnetHeader;
  const std::size_t n = s.length - kVnetHeader;
  std::uint8_t proto = 0;
  if (!transport(p, n, seg.l4, proto) || proto != kTcp || seg.l4 + 20 > n) return false;
  seg.ip = p;
  seg.n = n;
  seg.headers = seg.l4 + std::size_t(p[seg.l4 + 12] >> 4) * 4;
  const bool v4 = (p[0] >> 4) == 4;
  // A packet whose TCP checksum is left to the device (a partial one, as the sender's own
  // device handed it out) needs no check: it is merged into another partial one.
  const VnetHeader h = loadVnet(s.data());
  const bool partial = h.needsCsum() && !h.gso() && h.csumStart == seg.l4 && h.csumOffset == 16;
  seg.mergeable = (bits & (v4 ? kOffloadTso4 : kOffloadTso6)) && (!v4 || seg.l4 == 20) &&
                  seg.headers >= seg.l4 + 20 && seg.headers < n && lengthMatches(p, n) &&
                  (h.plain() || partial) && !(p[seg.l4 + 13] & (kSyn | kRst | kUrg | kCwr)) &&
                  (!v4 || foldSum(onesSum(p, 20)) == 0xFFFF) &&
                  (partial || transportChecksumOk(p, n));
  return true;
}

bool sameFlow(const Segment& a, const Segment& b) {
  if ((a.ip[0] >> 4) != (b.ip[0] >> 4) || std::memcmp(a.ip + a.l4, b.ip + b.l4, 4) != 0)
    return false;
  return (a.ip[0] >> 4) == 4 ? std::memcmp(a.ip + 12, b.ip + 12, 8) == 0
                             : std::memcmp(a.ip + 8, b.ip + 8, 32) == 0;
}

// Segments coalesce() merges into one packet: the first (whose headers the merged packet
// takes), the packet indexes of the first and last, and what the next one must match.
struct Run {
  Segment head;
  std::uint32_t first = 0, last = 0, count = 1;
  std::size_t length = 0;  // of the merged IP packet
  std::uint32_t nextSeq = 0;
  std::uint16_t gsoSize = 0, lastId = 0;
  bool open = true;  // it may take another segment
};

constexpr std::uint32_t kNone = ~std::uint32_t(0);

// Per packet of a batch: the run it is in and the run's next packet.
struct Member {
  std::uint32_t run = kNone, next = kNone;
};

// Whether segment `b` continues the run: the same headers but for the lengths, the IPv4 ID and
// header checksum, the sequence number, the TCP checksum and the PSH and FIN flags; right after
// the run's last segment, no longer than its first, and the merged packet still within 64 KiB.
bool continues(const Run& run, const Segment& b) {
  const Segment& a = run.head;
  const std::uint8_t *p = a.ip, *q = b.ip;
  const std::size_t l4 = a.l4, payload = b.n - b.headers;
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t limit = std::min(
      {v4 ? std::size_t(0xFFFF) : std::size_t(0xFFFF) + 40, kMaxPacket, kBlockSize - kPacketAt});
  if (!run.open || !b.mergeable || b.headers != a.headers || payload > run.gsoSize ||
      run.length + payload > limit || load32(q + l4 + 4) != run.nextSeq)
    return false;
  if (v4) {
    // Without DF, the IDs count up as the sender's segmentation would have made them.
    if (p[1] != q[1] || p[6] != q[6] || p[8] != q[8] ||
        (!(p[6] & 0x40) && load16(q + 4) != std::uint16_t(run.lastId + 1)))
      return false;
  } else if (std::memcmp(p, q, 4) != 0 || p[7] != q[7]) {
    return false;
  }
  // Acknowledgement, header length, flags but PSH and FIN, window, and every option byte.
  return std::memcmp(p + l4 + 8, q + l4 + 8, 5) == 0 &&
         ((p[l4 + 13] ^ q[l4 + 13]) & ~(kFin | kPsh)) == 0 &&
         std::memcmp(p + l4 + 14, q + l4 + 14, 2) == 0 &&
         std::memcmp(p + l4 + 20, q + l4 + 20, a.headers - l4 - 20) == 0;
}

// The segmentation packet of a run of two or more: the first segment's headers with the
// lengths, the last one's PSH and FIN and the partial checksum, then every payload in turn.
Slice merged(const std::vector<Slice>& packets, const std::vector<Member>& members,
             const Run& run) {
  const std::size_t l4 = run.head.l4, headers = run.head.headers;
  const bool v4 = (run.head.ip[0] >> 4) == 4;
  Slice s{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + run.length)};
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = v4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6;
  h.hdrLen = std::uint16_t(headers);
  h.gsoSize = run.gsoSize;
  h.csumStart = std::uint16_t(l4);
  h.csumOffset = 16;
  storeVnet(s.data(), h);
  std::uint8_t* q = s.data() + kVnetHeader;
  std::memcpy(q, run.head.ip, headers);
  std::size_t at = headers;
  std::uint8_t flags = 0;
  for (std::uint32_t i = run.first; i != kNone; i = members[i].next) {
    const std::uint8_t* p = packets[i].data() + kVnetHeader;
    const std::size_t payload = packets[i].length - kVnetHeader - headers;
    std::memcpy(q + at, p + headers, payload);
    at += payload;
    flags = p[l4 + 13];
  }
  q[l4 + 13] |= flags & (kFin | kPsh);
  setIpLength(q, run.length, v4 ? load16(q + 4) : 0);
  // A partial checksum: the pseudo-header sum, folded and not inverted, for the receiver to
  // complete over the segment.
  store16(q + l4 + 16, foldSum(pseudoSum(q, kTcp, run.length - l4)));
  return s;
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

bool forEachSegment(const std::uint8_t* p, std::size_t n, const VnetHeader& h, bool partial,
                    const SegmentVisitor& visit, std::size_t maxLength) {
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!h.gso() || !transport(p, n, l4, proto) || h.gsoSize == 0) return false;
  const bool tcp = proto == kTcp;
  if (!tcp && proto != kUdp) return false;
  const std::size_t headers = tcp ? l4 + std::size_t(p[l4 + 12] >> 4) * 4 : l4 + 8;
  if (headers > n || headers > kMaxSegmentHeaders || (tcp && headers < l4 + 20)) return false;
  const std::size_t payload = n - headers;
  const std::size_t mss = h.gsoSize;
  if (headers + std::min(mss, payload) > maxLength) return false;
  const bool v4 = (p[0] >> 4) == 4;
  const std::uint16_t id = v4 ? load16(p + 4) : 0;
  const std::uint32_t seq = tcp ? load32(p + l4 + 4) : 0;
  const std::uint8_t flags = tcp ? p[l4 + 13] : 0;
  VnetHeader each;
  if (partial) {
    each.flags = VnetHeader::kNeedsCsum;
    each.csumStart = std::uint16_t(l4);
    each.csumOffset = tcp ? 16 : 6;
  }
  std::uint8_t q[kMaxSegmentHeaders];
  std::size_t off = 0;
  std::uint16_t i = 0;
  do {
    const std::size_t len = std::min(mss, payload - off);
    const std::size_t total = headers + len;
    const std::uint8_t* data = p + headers + off;
    std::memcpy(q, p, headers);
    setIpLength(q, total, std::uint16_t(id + i));
    const bool last = off + len >= payload;
    // The checksum field's offset in the transport header, and the sum of what it covers
    // but the payload (or, partial, of the pseudo-header alone, for the device to finish).
    const std::size_t at = l4 + (tcp ? 16 : 6);
    if (tcp) {
      store32(q + l4 + 4, seq + std::uint32_t(off));
      std::uint8_t f = flags;
      if (!last) f &= std::uint8_t(~(kFin | kPsh));
      if (i > 0) f &= std::uint8_t(~kCwr);
      q[l4 + 13] = f;
    } else {
      store16(q + l4 + 4, std::uint16_t(8 + len));
    }
    store16(q + at, 0);
    const auto pseudo = pseudoSum(q, proto, total - l4);
    if (partial) {
      store16(q + at, foldSum(pseudo));
    } else {
      std::uint16_t c =
          std::uint16_t(~foldSum(onesSum(data, len, onesSum(q + l4, headers - l4, pseudo))));
      if (!tcp && c == 0) c = 0xFFFF;
      store16(q + at, c);
    }
    visit(each, q, headers, data, len);
    off += len;
    ++i;
  } while (off < payload);
  return true;
}

bool segment(const std::uint8_t* p, std::size_t n, const VnetHeader& h, std::vector<Slice>& out,
             bool partial) {
  return forEachSegment(
      p, n, h, partial,
      [&](const VnetHeader& each, const std::uint8_t* headers, std::size_t headerLength,
          const std::uint8_t* data, std::size_t len) {
        Slice s{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + headerLength + len)};
        storeVnet(s.data(), each);
        std::uint8_t* q = s.data() + kVnetHeader;
        std::memcpy(q, headers, headerLength);
        std::memcpy(q + headerLength, data, len);
        out.push_back(std::move(s));
      });
}

void coalesce(std::vector<Slice>& packets, unsigned bits) {
  if (!(bits & kOffloadCsum) || !(bits & (kOffloadTso4 | kOffloadTso6)) || packets.size() < 2)
    return;
  // The runs still open, a few flows at a time: a flow's packet that does not continue its run
  // ends it (so that no later segment of the flow moves ahead of it), and a new flow with all
  // places taken ends the run of the place next in turn.
  constexpr std::size_t kOpenRuns = 8;
  std::uint32_t open[kOpenRuns];
  std::fill(std::begin(open), std::end(open), kNone);
  std::size_t victim = 0;
  std::vector<Member> members(packets.size());
  std::vector<Run> runs;
  bool any = false;
  for (std::uint32_t i = 0; i < packets.size(); ++i) {
    Segment b;
    if (!tcpSegment(packets[i], bits, b)) continue;
    std::size_t slot = kOpenRuns;
    for (std::size_t k = 0; k < kOpenRuns && slot == kOpenRuns; ++k)
      if (open[k] != kNone && sameFlow(runs[open[k]].head, b)) slot = k;
    const std::size_t payload = b.n - b.headers;
    const std::uint8_t flags = b.ip[b.l4 + 13];
    const bool last = (flags & (kFin | kPsh)) != 0;
    if (slot < kOpenRuns) {
      Run& run = runs[open[slot]];
      if (continues(run, b)) {
        members[run.last].next = i;
        members[i].run = open[slot];
        run.last = i;
        ++run.count;
        run.length += payload;
        run.nextSeq += std::uint32_t(payload);
        run.lastId = load16(b.ip + 4);
        run.open = payload == run.gsoSize && !last;
        if (!run.open) open[slot] = kNone;
        any = true;
        continue;
      }
      open[slot] = kNone;
    }
    // A segment nothing may follow stays as it is.
    if (!b.mergeable || last || payload < kMinGsoSize) continue;
    if (slot == kOpenRuns) {
      slot = std::size_t(std::find(std::begin(open), std::end(open), kNone) - open);
      if (slot == kOpenRuns) {
        slot = victim;
        victim = (victim + 1) % kOpenRuns;
      }
    }
    Run run;
    run.head = b;
    run.first = run.last = i;
    run.length = b.n;
    run.nextSeq = load32(b.ip + b.l4 + 4) + std::uint32_t(payload);
    run.gsoSize = std::uint16_t(payload);
    run.lastId = load16(b.ip + 4);
    members[i].run = std::uint32_t(runs.size());
    open[slot] = std::uint32_t(runs.size());
    runs.push_back(run);
  }
  if (!any) return;
  // Each merged packet takes its first segment's place; the other members leave theirs.
  std::size_t w = 0;
  for (std::uint32_t i = 0; i < packets.size(); ++i) {
    const std::uint32_t r = members[i].run;
    if (r != kNone && runs[r].count > 1) {
      if (runs[r].first == i) packets[w++] = merged(packets, members, runs[r]);
      continue;
    }
    if (w != i) packets[w] = std::move(packets[i]);
    ++w;
  }
  packets.erase(packets.begin() + std::ptrdiff_t(w), packets.end());
}

std::uint32_t flowHash(const std::uint8_t* p, std::size_t n) {
  Fnv hash;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (n >= 20 && (p[0] >> 4) == 4) {
    hash.mix(p + 9, 1);
    hash.mix(p + 12, 8);
  } else if (n >= 40 && (p[0] >> 4) == 6) {
    hash.mix(p + 6, 1);
    hash.mix(p + 8, 32);
  } else {
    return 0;
  }
  if (transport(p, n, l4, proto) && (proto == kTcp || proto == kUdp) && l4 + 4 <= n)
    hash.mix(p + l4, 4);
  return hash.done();
}

std::uint32_t farEndHash(const std::uint8_t* p, std::size_t n, bool outbound) {
  Fnv hash;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!transport(p, n, l4, proto)) return 0;
  const bool v4 = (p[0] >> 4) == 4;
  hash.mix(&proto, 1);
  if (v4)
    hash.mix(p + (outbound ? 16 : 12), 4);
  else
    hash.mix(p + (outbound ? 24 : 8), 16);
  if ((proto == kTcp || proto == kUdp) && l4 + 4 <= n) {
    hash.mix(p + l4 + (outbound ? 2 : 0), 2);  // the far port
    hash.mix(p + l4 + (outbound ? 0 : 2), 2);  // the near port
  }
  return hash.done();
}

std::uint8_t tcpFlags(const std::uint8_t* p, std::size_t n) {
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!transport(p, n, l4, proto) || proto != kTcp || l4 + 14 > n) return 0;
  return p[l4 + 13];
}

bool transportChecksumOk(const std::uint8_t* p, std::size_t n) {
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (!transport(p, n, l4, proto) || (proto != kTcp && proto != kUdp)) return false;
  return foldSum(pseudoSum(p, proto, n - l4) + onesSum(p + l4, n - l4)) == 0xFFFF;
}

}  // namespace plenvik::net

// Offload packets: the checks of a virtio-net header against its packet, the completion of
// partial checksums, the split of a segmentation packet into the packets the kernel would
// have sent and the merge of such packets back into one, all checked with checksums computed
// from scratch.

#include "offload.h"
#include "packets.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace plenvik::net;

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
// With every bit agreed, a header that checkVnet refuses is refused for its own content or its
// packet, not because the receiver lacks an offload.
constexpr unsigned kAll = kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadUso;

// Describes a segmentation packet whose transport header carries no options: 20 bytes for TCP, 8
// for UDP. An IPv4 TCP packet gets csumStart 20 and hdrLen 40, an IPv6 one 40 and 60. A packet
// that went through withTimestamp would need a hdrLen 12 bytes larger.
VnetHeader headerFor(const std::vector<std::uint8_t>& p, std::uint16_t mss) {
  VnetHeader h;
  const bool tcp = packets::protocolOf(p) == 6;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = tcp ? ((p[0] >> 4) == 4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6)
                  : VnetHeader::kGsoUdpL4;
  h.gsoSize = mss;
  h.csumStart = std::uint16_t(packets::transportOffset(p));
  h.csumOffset = tcp ? 16 : 6;
  h.hdrLen = std::uint16_t(h.csumStart + (tcp ? 20 : 8));
  return h;
}

// A slice's length counts the virtio-net header in front of the packet, so both ends are taken
// from s.data() and only the start skips the header.
std::vector<std::uint8_t> bytesOf(const Slice& s) {
  return std::vector<std::uint8_t>(s.data() + kVnetHeader, s.data() + s.length);
}

// A complete packet in a block of its own, as a TUN read leaves it.
Slice sliceOf(const std::vector<std::uint8_t>& p) {
  Slice s{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + p.size())};
  // An all-zero virtio-net header asks for neither checksum completion nor segmentation, so the
  // packet must already carry complete checksums.
  std::memset(s.data(), 0, kVnetHeader);
  std::memcpy(s.data() + kVnetHeader, p.data(), p.size());
  return s;
}

// The packets a sending kernel makes of `payload` bytes in segments of `mss`.
std::vector<std::vector<std::uint8_t>> split(int version, std::size_t payload, std::uint16_t mss,
                                             std::uint8_t flags) {
  const auto gso = packets::partial(packets::packet(version, 6, payload, flags));
  std::vector<Slice> parts;
  // The expected segments come from segment() itself, so the merge tests rest on the split test
  // above them in meaning: if splitting breaks, they fail too.
  EXPECT_TRUE(segment(gso.data(), gso.size(), headerFor(gso, mss), parts));
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : parts) out.push_back(bytesOf(s));
  return out;
}

using Groups = std::vector<std::vector<std::size_t>>;

// Coalesces the packets and checks the result, in order, against groups of their indexes: a
// group of one is that packet itself, not copied; a larger group is one segmentation packet
// the device takes, whose partial checksum completes right and which splits back into
// exactly the group's packets.
void expectCoalesced(const std::vector<std::vector<std::uint8_t>>& in, unsigned bits,
                     const Groups& groups) {
  std::vector<Slice> batch;
  for (const auto& p : in) batch.push_back(sliceOf(p));
  // The copied slices point at the same blocks as the batch, so an equal data pointer after
  // coalesce shows that a packet was passed through in place.
  const std::vector<Slice> original = batch;
  coalesce(batch, bits);
  // A failed ASSERT leaves only this helper, so a caller looping over cases still runs the ones
  // that follow.
  ASSERT_EQ(batch.size(), groups.size());
  for (std::size_t k = 0; k < groups.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "packet " << k);
    const auto& g = groups[k];
    if (g.size() == 1) {
      EXPECT_EQ(batch[k].data(), original[g[0]].data());
      EXPECT_EQ(batch[k].length, original[g[0]].length);
      continue;
    }
    const VnetHeader h = loadVnet(batch[k].data());
    auto p = bytesOf(batch[k]);
    ASSERT_EQ(checkVnet(h, p.data(), p.size(), kAll), nullptr);
    // The first packet's payload sets the segment size: 1040 bytes with 40 bytes of headers give
    // 1000. Only the last packet of a group may be shorter.
    EXPECT_EQ(h.gsoSize, in[g[0]].size() - h.hdrLen);
    std::vector<Slice> parts;
    ASSERT_TRUE(segment(p.data(), p.size(), h, parts));
    ASSERT_EQ(parts.size(), g.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(bytesOf(parts[i]), in[g[i]]) << i;
    EXPECT_TRUE(packets::ipv4HeaderOk(p));
    // Completion rewrites the checksum field in p, so it has to come after the split, which takes
    // the packet with its partial checksum still in place.
    completeChecksum(p.data(), p.size(), h);
    EXPECT_TRUE(packets::transportChecksumOk(p));
  }
}

// The packet with a timestamp option (NOP, NOP, timestamp) after its 20-byte TCP header.
std::vector<std::uint8_t> withTimestamp(std::vector<std::uint8_t> p, std::uint8_t tsval) {
  // The option goes in right behind a 20-byte TCP header, so the packet passed in must not have
  // TCP options yet.
  const std::size_t l4 = packets::transportOffset(p);
  const std::uint8_t option[12] = {1, 1, 8, 10, 0, 0, 0, tsval, 0, 0, 0, 7};
  p.insert(p.begin() + std::ptrdiff_t(l4 + 20), std::begin(option), std::end(option));
  // The upper four bits hold the TCP header length in 4-byte words: 8 words are the 20 bytes plus
  // the 12 inserted.
  p[l4 + 12] = 0x80;
  // IPv4 stores the length of the whole packet at byte 2, IPv6 stores at byte 4 the length without
  // its fixed 40-byte header. Both must grow with the option before the checksums are computed.
  const std::size_t length = (p[0] >> 4) == 4 ? p.size() : p.size() - 40;
  const std::size_t at = (p[0] >> 4) == 4 ? 2 : 4;
  p[at] = std::uint8_t(length >> 8);
  p[at + 1] = std::uint8_t(length);
  packets::fixChecksums(p);
  return p;
}

}  // namespace

TEST(CoreOffload, ASegmentationPacketSplitsIntoTheKernelsPackets) {
  struct Case {
    int version;
    std::uint8_t proto;
    std::size_t payload;
    std::uint16_t mss;
  };
  // The payloads give 15, 49, 7, 5 and 1 segments. The fourth divides evenly, so no short segment
  // ends it, and the last fits in a single segment, which is then both first and last.
  const Case cases[] = {{4, 6, 20000, 1360},
                        {6, 6, 65000 - 60, 1340},
                        {4, 17, 9001, 1372},
                        {6, 17, 5000, 1000},
                        {4, 6, 900, 1360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << c.version << " proto " << int(c.proto) << " "
                                    << c.payload << " bytes");
    const auto whole = packets::packet(c.version, c.proto, c.payload, kFin | kPsh | kAck | kCwr);
    auto gso = packets::partial(whole);
    const VnetHeader h = headerFor(gso, c.mss);
    ASSERT_EQ(checkVnet(h, gso.data(), gso.size(), kAll), nullptr);
    std::vector<Slice> parts;
    ASSERT_TRUE(segment(gso.data(), gso.size(), h, parts));
    // Rounds up, so a remainder gets a segment of its own: 20000 bytes at 1360 are 14 full
    // segments and one of 960.
    ASSERT_EQ(parts.size(), (c.payload + c.mss - 1) / c.mss);
    const std::size_t headers = h.hdrLen;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_TRUE(loadVnet(parts[i].data()).plain());
      const auto p = bytesOf(parts[i]);
      ASSERT_LE(p.size(), headers + c.mss);
      EXPECT_TRUE(packets::ipv4HeaderOk(p)) << i;
      EXPECT_TRUE(packets::transportChecksumOk(p)) << i;
      const std::size_t ipLength =
          c.version == 4 ? std::size_t(p[2] << 8 | p[3]) : std::size_t(p[4] << 8 | p[5]) + 40;
      EXPECT_EQ(ipLength, p.size());
      const std::size_t l4 = packets::transportOffset(p);
      if (c.proto == 6) {
        const std::uint32_t seq =
            std::uint32_t(p[l4 + 4]) << 24 | p[l4 + 5] << 16 | p[l4 + 6] << 8 | p[l4 + 7];
        // The packet's own sequence number is 1000, and each segment moves on by the payload
        // before it: the third of the first case starts at 1000 + 2 * 1360 = 3720.
        EXPECT_EQ(seq, 1000 + i * c.mss);
        const bool last = i + 1 == parts.size();
        // FIN and PSH speak about the end of the data and so belong to the last segment alone,
        // while CWR is a one-time signal that goes with the first. In the 900-byte case one
        // segment carries all three.
        EXPECT_EQ(bool(p[l4 + 13] & kFin), last) << i;
        EXPECT_EQ(bool(p[l4 + 13] & kPsh), last) << i;
        EXPECT_EQ(bool(p[l4 + 13] & kCwr), i == 0) << i;
        EXPECT_TRUE(p[l4 + 13] & kAck);
      } else {
        // The UDP length covers the 8-byte header and the payload, so it differs in a short last
        // segment: 9001 bytes at 1372 leave 769, giving 777.
        EXPECT_EQ(std::size_t(p[l4 + 4] << 8 | p[l4 + 5]), p.size() - l4);
      }
      joined.insert(joined.end(), p.begin() + std::ptrdiff_t(headers), p.end());
    }
    // Joining the payloads in order catches bytes lost, repeated or swapped between segments,
    // which the checksums of the single packets would not show.
    EXPECT_EQ(joined,
              std::vector<std::uint8_t>(whole.begin() + std::ptrdiff_t(headers), whole.end()));
  }
}

TEST(CoreOffload, PartialChecksumsAreCompletedAsTheReceiverWould) {
  for (const int version : {4, 6})
    for (const std::uint8_t proto : {std::uint8_t(6), std::uint8_t(17)}) {
      // An odd payload leaves the last 16-bit word of the checksum half filled, so this also
      // covers the padding of the final byte.
      const auto whole = packets::packet(version, proto, 777);
      auto p = packets::partial(whole);
      // Makes sure the packet really starts out unfinished; otherwise the comparison with the
      // whole packet would prove nothing.
      ASSERT_FALSE(packets::transportChecksumOk(p));
      VnetHeader h;
      h.flags = VnetHeader::kNeedsCsum;
      h.csumStart = std::uint16_t(packets::transportOffset(p));
      h.csumOffset = proto == 6 ? 16 : 6;
      // No segmentation type is set, so agreement on checksum offload alone is enough.
      ASSERT_EQ(checkVnet(h, p.data(), p.size(), kOffloadCsum), nullptr);
      completeChecksum(p.data(), p.size(), h);
      EXPECT_EQ(p, whole) << "IPv" << version << " proto " << int(proto);
    }
}

TEST(CoreOffload, HeadersThatDoNotFitTheirPacketOrTheAgreementAreRefused) {
  const auto p4 = packets::partial(packets::packet(4, 6, 20000));
  const auto p6 = packets::partial(packets::packet(6, 6, 20000));
  const VnetHeader good = headerFor(p4, 1360);
  struct Case {
    const char* what;
    VnetHeader h;
    const std::vector<std::uint8_t>* packet;
    // Kept apart from the packet's size so that a case can present only the first part of its
    // packet, down to 12 bytes, which is less than an IPv4 header.
    std::size_t length;
    unsigned accepted;
  };
  const auto with = [&](auto change) {
    VnetHeader h = good;
    change(h);
    return h;
  };
  // Each case starts from the accepted header or packet and breaks it. Only the refusal is
  // checked, not its reason, so a new case should spoil nothing but what it names, or another
  // check may refuse it first.
  const Case refused[] = {
      {"unknown segmentation type", with([](VnetHeader& h) { h.gsoType = 9; }), &p4, p4.size(),
       kAll},
      {"old UDP fragmentation", with([](VnetHeader& h) { h.gsoType = 3; }), &p4, p4.size(), kAll},
      {"unknown flag", with([](VnetHeader& h) { h.flags |= 4; }), &p4, p4.size(), kAll},
      {"no segment size", with([](VnetHeader& h) { h.gsoSize = 0; }), &p4, p4.size(), kAll},
      {"tiny segments", with([](VnetHeader& h) { h.gsoSize = 8; }), &p4, p4.size(), kAll},
      {"segmentation without checksum", with([](VnetHeader& h) { h.flags = 0; }), &p4, p4.size(),
       kAll},
      {"checksum start off the transport header", with([](VnetHeader& h) { h.csumStart = 24; }),
       &p4, p4.size(), kAll},
      {"checksum field not TCP's", with([](VnetHeader& h) { h.csumOffset = 6; }), &p4, p4.size(),
       kAll},
      {"checksum beyond the packet", with([](VnetHeader& h) { h.csumStart = 60000; }), &p4,
       p4.size(), kAll},
      {"header length beyond the packet", with([](VnetHeader& h) { h.hdrLen = 30000; }), &p4,
       p4.size(), kAll},
      {"IPv4 segmentation of an IPv6 packet", with([](VnetHeader& h) { h.csumStart = 40; }), &p6,
       p6.size(), kAll},
      {"packet shorter than its IP length", good, &p4, p4.size() - 100, kAll},
      {"segmentation the receiver did not offer", good, &p4, p4.size(), kOffloadCsum},
      {"checksum offload not offered", with([](VnetHeader& h) {
         // Removes everything about segmentation, so what remains is a plain request for checksum
         // completion, refused because no offload is accepted.
         h.gsoType = 0;
         h.gsoSize = 0;
         h.hdrLen = 0;
       }),
       &p4, p4.size(), 0},
      {"segment size without segmentation", with([](VnetHeader& h) {
         // gsoSize stays at 1360 here, which contradicts a header that asks for no segmentation.
         h.gsoType = 0;
         h.hdrLen = 0;
       }),
       &p4, p4.size(), kAll},
      {"no IP packet", good, &p4, 12, kAll},
  };
  // checkVnet returns null when it accepts a header and a reason otherwise.
  for (const auto& c : refused)
    EXPECT_NE(checkVnet(c.h, c.packet->data(), c.length, c.accepted), nullptr) << c.what;
  // The unchanged header passes with just the two bits it needs, which shows that the refusals
  // above come from the changes.
  EXPECT_EQ(checkVnet(good, p4.data(), p4.size(), kOffloadCsum | kOffloadTso4), nullptr);
  EXPECT_EQ(checkVnet(headerFor(p6, 1340), p6.data(), p6.size(), kAll), nullptr);
  // A header that asks for nothing needs no agreement, so it is accepted even with no offload
  // bits.
  EXPECT_EQ(checkVnet(VnetHeader{}, p4.data(), p4.size(), 0), nullptr);

  // One flow, one hash; the other direction or another port is (almost surely) another.
  auto other = packets::packet(4, 6, 100);
  // The two packets differ in payload length and checksum but share addresses, ports and protocol,
  // so the hash must not depend on the former.
  EXPECT_EQ(flowHash(other.data(), other.size()), flowHash(p4.data(), p4.size()));
  other[21] = 0x41;  // source port 40001
  EXPECT_NE(flowHash(other.data(), other.size()), flowHash(p4.data(), p4.size()));
}

// A packet and its answer, however the near end's address was translated, give one far-end
// hash; another far port or near port gives another. The TCP flags, of TCP packets only.
TEST(CoreOffload, APacketAndItsAnswerShareTheirFarEndHash) {
  for (const int version : {4, 6}) {
    SCOPED_TRACE(version);
    for (const std::uint8_t proto : {std::uint8_t(6), std::uint8_t(17)}) {
      const auto out = packets::packet(version, proto, 10);
      // The answer: addresses and ports swapped, the near address translated.
      auto back = out;
      // Source and destination addresses lie next to each other, so one offset and one length
      // serve both: bytes 12 to 19 in IPv4, 8 to 39 in IPv6.
      const std::size_t src = version == 4 ? 12 : 8, len = version == 4 ? 4 : 16;
      const std::size_t l4 = version == 4 ? 20 : 40;
      std::memcpy(back.data() + src, out.data() + src + len, len);
      std::memcpy(back.data() + src + len, out.data() + src, len);
      // Changes the last byte of the answer's destination, byte 19 or 39, as address translation
      // on the near side would. The near address must therefore stay out of the hash, while both
      // ports count.
      back[src + 2 * len - 1] ^= 0x55;  // another near address
      std::swap(back[l4], back[l4 + 2]);
      std::swap(back[l4 + 1], back[l4 + 3]);
      // The flag tells which side is the far end: true takes the destination, as for a packet
      // going out, false the source, as for its answer.
      const auto key = farEndHash(out.data(), out.size(), true);
      EXPECT_EQ(farEndHash(back.data(), back.size(), false), key);
      EXPECT_NE(farEndHash(back.data(), back.size(), true), key) << "the other end";
      auto otherPort = out;
      otherPort[l4 + 1] ^= 1;  // near port
      EXPECT_NE(farEndHash(otherPort.data(), otherPort.size(), true), key);
      otherPort = out;
      otherPort[l4 + 3] ^= 1;  // far port
      EXPECT_NE(farEndHash(otherPort.data(), otherPort.size(), true), key);
      EXPECT_EQ(tcpFlags(out.data(), out.size()), proto == 6 ? 0x18 : 0);
    }
  }
  // Empty input must give 0 without the pointer being read.
  EXPECT_EQ(farEndHash(nullptr, 0, true), 0u);
}

TEST(CoreOffload, SegmentsOfOneFlowMergeIntoThePacketTheyWereSplitFrom) {
  for (const int version : {4, 6}) {
    SCOPED_TRACE(testing::Message() << "IPv" << version);
    const auto gso = packets::partial(packets::packet(version, 6, 20000, kFin | kPsh | kAck));
    const VnetHeader h = headerFor(gso, 1360);
    const auto parts = split(version, 20000, 1360, kFin | kPsh | kAck);
    Groups all(1);
    for (std::size_t i = 0; i < parts.size(); ++i) all[0].push_back(i);
    expectCoalesced(parts, kAll, all);

    std::vector<Slice> batch;
    for (const auto& p : parts) batch.push_back(sliceOf(p));
    // Offers only the checksum bit and the segmentation bit of this IP version, the least that a
    // merge needs.
    coalesce(batch, kOffloadCsum | (version == 4 ? kOffloadTso4 : kOffloadTso6));
    ASSERT_EQ(batch.size(), 1u);
    // Equality with the packet before the split also covers the IP length, the partial checksum,
    // and the FIN and PSH that only the last segment carried.
    EXPECT_EQ(bytesOf(batch[0]), gso);
    const VnetHeader m = loadVnet(batch[0].data());
    EXPECT_EQ(m.flags, h.flags);
    EXPECT_EQ(m.gsoType, h.gsoType);
    EXPECT_EQ(m.hdrLen, h.hdrLen);
    EXPECT_EQ(m.gsoSize, h.gsoSize);
    EXPECT_EQ(m.csumStart, h.csumStart);
    EXPECT_EQ(m.csumOffset, h.csumOffset);
  }
}

TEST(CoreOffload, SegmentsThatDoNotFollowEachOtherStayApart) {
  // Four segments of 1000 bytes, with PSH on the last one only, so nothing within the flow itself
  // stops a merge.
  const auto flow = split(4, 4000, 1000, kAck | kPsh);
  auto other = flow;
  for (auto& p : other) {
    p[21] = 0x41;  // source port 40001
    // With valid checksums, the port is the only thing that keeps these packets apart from the
    // first flow.
    packets::fixChecksums(p);
  }
  const auto changed = [&](std::size_t i, auto change) {
    auto in = flow;
    change(in[i]);
    // The checksums are made right again after the change, so a packet stays apart for what was
    // changed and not for a bad checksum.
    packets::fixChecksums(in[i]);
    return in;
  };
  auto badChecksum = flow, badHeader = flow;
  // These two are left with wrong checksums on purpose, one over the payload and one over the IPv4
  // header. Merging such a packet would hide the damage behind a freshly computed checksum.
  badChecksum[1].back() ^= 1;
  badHeader[1][10] ^= 1;
  auto stamped = flow;
  for (std::size_t i = 0; i < stamped.size(); ++i)
    stamped[i] = withTimestamp(stamped[i], std::uint8_t(i < 2 ? 1 : 2));
  auto noDf = flow;
  for (auto& p : noDf) {
    // Clears the DF bit; without it the IPv4 IDs matter for reassembly and have to count up within
    // a merged packet.
    p[6] = 0;
    packets::fixChecksums(p);
  }
  auto idOutOfTurn = noDf;
  // With IDs n, n+1, n+7, n+3, the third does not follow the second, nor the fourth the third, so
  // both end up alone.
  idOutOfTurn[2][5] += 5;
  packets::fixChecksums(idOutOfTurn[2]);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> in;
    unsigned bits;
    Groups out;
  };
  // Packets of another flow may lie between merged ones, as the interleaved and UDP cases show,
  // but a packet of the same flow that cannot merge ends the run, so the flow's order is kept. A
  // PSH packet still joins its group and then closes it, hence {0, 1} and {2, 3}.
  const Case cases[] = {
      {"a gap in the sequence", {flow[0], flow[1], flow[3]}, kAll, {{0, 1}, {2}}},
      {"two flows interleaved",
       {flow[0], other[0], flow[1], other[1], flow[2], other[2], flow[3], other[3]},
       kAll,
       {{0, 2, 4, 6}, {1, 3, 5, 7}}},
      {"a bad checksum in the middle", badChecksum, kAll, {{0}, {1}, {2, 3}}},
      {"a bad IPv4 header checksum", badHeader, kAll, {{0}, {1}, {2, 3}}},
      {"a pure ACK of the flow in between",
       {flow[0], packets::packet(4, 6, 0, kAck), flow[1], flow[2], flow[3]},
       kAll,
       {{0}, {1}, {2, 3, 4}}},
      {"a SYN", changed(0, [](auto& p) { p[33] |= kSyn; }), kAll, {{0}, {1, 2, 3}}},
      {"a newer timestamp", stamped, kAll, {{0, 1}, {2, 3}}},
      {"an IPv4 fragment", changed(1, [](auto& p) { p[6] |= 0x20; }), kAll, {{0}, {1}, {2, 3}}},
      {"IPv4 IDs counting up without DF", noDf, kAll, {{0, 1, 2, 3}}},
      {"an IPv4 ID out of turn without DF", idOutOfTurn, kAll, {{0, 1}, {2}, {3}}},
      {"a UDP packet in between",
       {flow[0], packets::packet(4, 17, 500), flow[1], flow[2], flow[3]},
       kAll,
       {{0, 2, 3, 4}, {1}}},
      {"a PSH in the middle", changed(1, [](auto& p) { p[33] |= kPsh; }), kAll, {{0, 1}, {2, 3}}},
      {"no segmentation offload", flow, kOffloadCsum | kOffloadUso, {{0}, {1}, {2}, {3}}},
      {"no checksum offload", flow, kOffloadTso4 | kOffloadTso6, {{0}, {1}, {2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectCoalesced(c.in, c.bits, c.out);
  }
}

TEST(CoreOffload, AMergedPacketStaysWithinTheIpLength) {
  // Sent without PSH, so that only the length limit can end a group.
  const auto parts = split(4, 60 * 1400, 1400, kAck);
  ASSERT_EQ(parts.size(), 60u);
  // 46 segments of 1400 bytes with their 40 bytes of headers fill 64440 of the 65535 bytes.
  Groups two(2);
  // A 47th segment would make 47 * 1400 + 40 = 65840 bytes, more than the 16-bit length can hold,
  // so the other 14 form a second packet.
  for (std::size_t i = 0; i < parts.size(); ++i) two[i < 46 ? 0 : 1].push_back(i);
  expectCoalesced(parts, kAll, two);
}

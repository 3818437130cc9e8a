// Offload packets: the checks of a virtio-net header against its packet, the completion of
// partial checksums, and the split of a segmentation packet into the packets the kernel would
// have sent, all checked with checksums computed from scratch.

#include "offload.h"
#include "packets.h"

#include <gtest/gtest.h>

using namespace plenvik::net;

namespace {

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr unsigned kAll = kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadUso;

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

std::vector<std::uint8_t> bytesOf(const Slice& s) {
  return std::vector<std::uint8_t>(s.data() + kVnetHeader, s.data() + s.length);
}

}  // namespace

TEST(CoreOffload, ASegmentationPacketSplitsIntoTheKernelsPackets) {
  struct Case {
    int version;
    std::uint8_t proto;
    std::size_t payload;
    std::uint16_t mss;
  };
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
        EXPECT_EQ(seq, 1000 + i * c.mss);
        const bool last = i + 1 == parts.size();
        EXPECT_EQ(bool(p[l4 + 13] & kFin), last) << i;
        EXPECT_EQ(bool(p[l4 + 13] & kPsh), last) << i;
        EXPECT_EQ(bool(p[l4 + 13] & kCwr), i == 0) << i;
        EXPECT_TRUE(p[l4 + 13] & kAck);
      } else {
        EXPECT_EQ(std::size_t(p[l4 + 4] << 8 | p[l4 + 5]), p.size() - l4);
      }
      joined.insert(joined.end(), p.begin() + std::ptrdiff_t(headers), p.end());
    }
    EXPECT_EQ(joined,
              std::vector<std::uint8_t>(whole.begin() + std::ptrdiff_t(headers), whole.end()));
  }
}

TEST(CoreOffload, PartialChecksumsAreCompletedAsTheReceiverWould) {
  for (const int version : {4, 6})
    for (const std::uint8_t proto : {std::uint8_t(6), std::uint8_t(17)}) {
      const auto whole = packets::packet(version, proto, 777);
      auto p = packets::partial(whole);
      ASSERT_FALSE(packets::transportChecksumOk(p));
      VnetHeader h;
      h.flags = VnetHeader::kNeedsCsum;
      h.csumStart = std::uint16_t(packets::transportOffset(p));
      h.csumOffset = proto == 6 ? 16 : 6;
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
    std::size_t length;
    unsigned accepted;
  };
  const auto with = [&](auto change) {
    VnetHeader h = good;
    change(h);
    return h;
  };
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
         h.gsoType = 0;
         h.gsoSize = 0;
         h.hdrLen = 0;
       }),
       &p4, p4.size(), 0},
      {"segment size without segmentation", with([](VnetHeader& h) {
         h.gsoType = 0;
         h.hdrLen = 0;
       }),
       &p4, p4.size(), kAll},
      {"no IP packet", good, &p4, 12, kAll},
  };
  for (const auto& c : refused)
    EXPECT_NE(checkVnet(c.h, c.packet->data(), c.length, c.accepted), nullptr) << c.what;
  EXPECT_EQ(checkVnet(good, p4.data(), p4.size(), kOffloadCsum | kOffloadTso4), nullptr);
  EXPECT_EQ(checkVnet(headerFor(p6, 1340), p6.data(), p6.size(), kAll), nullptr);
  EXPECT_EQ(checkVnet(VnetHeader{}, p4.data(), p4.size(), 0), nullptr);

  // One flow, one hash; the other direction or another port is (almost surely) another.
  auto other = packets::packet(4, 6, 100);
  EXPECT_EQ(flowHash(other.data(), other.size()), flowHash(p4.data(), p4.size()));
  other[21] = 0x41;  // source port 40001
  EXPECT_NE(flowHash(other.data(), other.size()), flowHash(p4.data(), p4.size()));
}

// Which tunnel session each flow of packets takes: new flows go where the fewest are open, each
// keeps its session while its packets come, and closed or idle flows stop counting.

#include "flow_places.h"
#include "offload.h"
#include "packets.h"

#include <gtest/gtest.h>

#include <vector>

using plenvik::core::FlowPlaces;

namespace {

constexpr std::uint8_t kFin = plenvik::net::kTcpFin, kSyn = plenvik::net::kTcpSyn,
                       kRst = plenvik::net::kTcpRst, kAck = plenvik::net::kTcpAck;

// A TCP packet of the flow from port `port` (the rest as packets::packet makes it).
std::vector<std::uint8_t> tcp(std::uint16_t port, std::uint8_t flags) {
  auto p = packets::packet(4, 6, 0, flags);
  p[20] = std::uint8_t(port >> 8);
  p[21] = std::uint8_t(port);
  packets::fixChecksums(p);
  return p;
}

std::vector<std::uint8_t> udp(std::uint16_t port) {
  auto p = packets::packet(4, 17, 10);
  p[20] = std::uint8_t(port >> 8);
  p[21] = std::uint8_t(port);
  packets::fixChecksums(p);
  return p;
}

struct Places {
  FlowPlaces places{4};
  FlowPlaces::Clock::time_point now = FlowPlaces::Clock::time_point() + std::chrono::hours(1);
  unsigned operator()(const std::vector<std::uint8_t>& p) {
    return places.place(p.data(), p.size(), now);
  }
};

TEST(FlowPlaces, ConnectionsOneAfterAnotherStayOnTheFirstSessionAndOpenOnesSpread) {
  Places at;
  // Each connection ends (FIN, or RST) before the next opens: all on the first session.
  for (std::uint16_t port = 40000; port < 40010; ++port) {
    EXPECT_EQ(at(tcp(port, kSyn)), 0u) << port;
    EXPECT_EQ(at(tcp(port, kAck | 0x08)), 0u);
    EXPECT_EQ(at(tcp(port, port % 2 ? kRst : kFin | kAck)), 0u);
    // The last acknowledgement of a closed connection follows the rest.
    EXPECT_EQ(at(tcp(port, kAck)), 0u);
    EXPECT_EQ(at.places.openFlows(0), 0u);
  }
  // Connections open at once spread, one per session, then round again; each keeps its
  // session for all its packets, whatever the others do.
  const std::vector<unsigned> expected = {0, 1, 2, 3, 0, 1};
  for (std::uint16_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(at(tcp(std::uint16_t(50000 + i), kSyn)), expected[i]) << i;
  EXPECT_EQ(at(tcp(50002, kFin | kAck)), 2u);
  EXPECT_EQ(at(tcp(50001, kAck)), 1u);
  EXPECT_EQ(at(tcp(50005, kAck)), 1u);
  // The one freed place takes the next new flow; a UDP flow counts like any other.
  EXPECT_EQ(at(udp(53000)), 2u);
  EXPECT_EQ(at(udp(53001)), 2u) << "the third and fourth hold one each: the first of equals";
  EXPECT_EQ(at.places.openFlows(2), 2u);
}

TEST(FlowPlaces, AClosedFlowOpenedAgainIsNewAndIdleFlowsAreForgotten) {
  Places at;
  EXPECT_EQ(at(tcp(40000, kSyn)), 0u);
  EXPECT_EQ(at(tcp(40001, kSyn)), 1u);
  EXPECT_EQ(at(tcp(40000, kFin | kAck)), 0u);
  // A connection on the same addresses after the close: where the fewest are open now.
  EXPECT_EQ(at(tcp(40001, kAck)), 1u);
  EXPECT_EQ(at(tcp(40000, kSyn)), 0u);
  EXPECT_EQ(at(tcp(40002, kSyn)), 2u);
  // Past the idle limit without a packet, flows no longer count: a new one takes the first.
  at.now += FlowPlaces::kIdle + std::chrono::seconds(1);
  EXPECT_EQ(at(tcp(40003, kSyn)), 0u);
  EXPECT_EQ(at.places.flowsKnown(), 1u);
  EXPECT_EQ(at.places.openFlows(1), 0u);
  EXPECT_EQ(at.places.openFlows(2), 0u);
}

TEST(FlowPlaces, BeyondItsLimitNewFlowsGoByTheirHash) {
  Places at;
  for (std::uint32_t i = 0; i < FlowPlaces::kMaxFlows; ++i) {
    auto p = udp(std::uint16_t(i));
    p[12] = std::uint8_t(i >> 16);  // another source address for every 65536 ports
    at(p);
  }
  EXPECT_EQ(at.places.flowsKnown(), FlowPlaces::kMaxFlows);
  auto extra = udp(7);
  extra[12] = 200;
  const auto hash = plenvik::net::flowHash(extra.data(), extra.size());
  EXPECT_EQ(at(extra), hash % 4);
  EXPECT_EQ(at.places.flowsKnown(), FlowPlaces::kMaxFlows) << "not kept";
}

}  // namespace

// Segmentation and checksum offload of tunnelled IP packets. A TUN device opened with a
// virtio-net header hands out TCP (and UDP) packets of up to 64 KiB with a partial checksum
// and takes such packets back; they travel in one GsoPacket frame with that header. Where the
// far side's device takes no such packets, the sender finishes them here: it completes the
// checksum, or splits the packet into MTU-sized ones as the kernel would. The other way, a
// receiver whose device takes them merges MTU-sized segments of a flow back into one such
// packet, so that one write carries up to 64 KiB.
#pragma once

#include "buffer.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace plenvik::net {

// The virtio-net header (legacy layout, little-endian, as the kernel reads and writes it on
// little-endian hosts and as the GsoPacket frame carries it).
struct VnetHeader {
  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5,
                                kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

  bool gso() const { return (gsoType & ~kGsoEcn) != kGsoNone; }
  bool needsCsum() const { return flags & kNeedsCsum; }
  // Nothing left for the receiver to do: the packet is complete.
  bool plain() const { return !needsCsum() && !gso(); }
};

VnetHeader loadVnet(const std::uint8_t* p);
void storeVnet(std::uint8_t* p, const VnetHeader& h);

// The kOffload* bits a receiver needs to take this packet as it is.
unsigned offloadNeeded(const VnetHeader& h);
// Null when the header fits its packet and asks only for what `accepted` allows; else why not.
const char* checkVnet(const VnetHeader& h, const std::uint8_t* packet, std::size_t n,
                      unsigned accepted);

// Packets travel in blocks laid out as [room for a frame header][virtio-net header][packet]:
// the header at kVnetAt, the packet at kPacketAt. A Packet frame's header goes right before
// the packet, a GsoPacket frame's right before the virtio-net header.
inline constexpr std::uint32_t kVnetAt = 16;
inline constexpr std::uint32_t kPacketAt = kVnetAt + kVnetHeader;

// Writes the complete checksum a partial one stands for (the header's csum fields).
void completeChecksum(std::uint8_t* packet, std::size_t n, const VnetHeader& h);
// Splits a checked segmentation packet into packets of at most gsoSize payload bytes each,
// with complete checksums, in new blocks laid out as above (with an empty virtio-net header);
// with `partial`, each with a partial checksum for a device that takes them (and a header that
// says so). False (and nothing added) for a shape it does not split.
bool segment(const std::uint8_t* packet, std::size_t n, const VnetHeader& h,
             std::vector<Slice>& out, bool partial = false);
// The same split without copying: for each packet in turn, its virtio-net header, its headers
// (rebuilt in a buffer of at most kMaxSegmentHeaders bytes, valid during the call) and its
// payload in `packet`. False (and nothing visited) for a shape it does not split, or when the
// packets would be longer than `maxLength`.
inline constexpr std::size_t kMaxSegmentHeaders = 256;
using SegmentVisitor =
    std::function<void(const VnetHeader&, const std::uint8_t* headers, std::size_t headerLength,
                       const std::uint8_t* payload, std::size_t length)>;
bool forEachSegment(const std::uint8_t* packet, std::size_t n, const VnetHeader& h, bool partial,
                    const SegmentVisitor& visit, std::size_t maxLength = SIZE_MAX);
// Merges runs of back-to-back TCP segments of one flow in `packets` (each laid out as above,
// with an empty virtio-net header) into segmentation packets the device takes (`offloadBits`:
// kOffloadCsum with kOffloadTso4 and/or kOffloadTso6), in new blocks laid out the same way;
// every other packet stays as it is, in its place. Order within each flow is kept. A segment
// joins only with its checksums right (the merged packet carries a partial checksum, which the
// receiver would take as it is) and only where the kernel's receive-side merging would take it.
void coalesce(std::vector<Slice>& packets, unsigned offloadBits);

// A hash of the packet's flow (addresses, protocol and ports), to keep each flow on one
// session and so in order.
std::uint32_t flowHash(const std::uint8_t* packet, std::size_t n);
// A hash of the protocol, the far end's address and port and the near port (`outbound`: the
// far end is the destination, else the source): the same for a packet and its answer, and
// whatever address the near end has on either side of an address translation.
std::uint32_t farEndHash(const std::uint8_t* packet, std::size_t n, bool outbound);
// The TCP flags of a TCP packet (0 for any other).
std::uint8_t tcpFlags(const std::uint8_t* packet, std::size_t n);
inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// The one's-complement sum of the bytes (not folded, not inverted), for checksums.
std::uint64_t onesSum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0);
std::uint16_t foldSum(std::uint64_t sum);
// True when a complete TCP or UDP checksum of an IPv4 or IPv6 packet is right, for the tests.
bool transportChecksumOk(const std::uint8_t* packet, std::size_t n);

}  // namespace plenvik::net

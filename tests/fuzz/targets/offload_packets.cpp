// What a peer sends in a GsoPacket frame: a virtio-net header and an IP packet. The header is
// checked against the packet and everything offered; a packet that passes is split into MTU
// packets and has its checksum completed, as a side without offload would have it done, and
// the split packets are merged back as a receiver of datagrams does.

#include "core/proto/offload.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plenvik::net;
  if (size < kVnetHeader) return 0;
  const VnetHeader h = loadVnet(data);
  std::vector<std::uint8_t> packet(data + kVnetHeader, data + size);
  (void)flowHash(packet.data(), packet.size());
  constexpr unsigned kAll = kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadUso;
  if (checkVnet(h, packet.data(), packet.size(), kAll)) return 0;
  std::vector<Slice> parts;
  if (h.gso()) {
    if (!segment(packet.data(), packet.size(), h, parts)) return 0;
    // Every part is a whole packet within its block.
    for (const auto& p : parts)
      if (p.length < kVnetHeader || p.offset + p.length > kBlockSize) __builtin_trap();
    // The parts, as datagrams bring them (partial checksums too), merged back for a device.
    std::vector<Slice> partial;
    if (segment(packet.data(), packet.size(), h, partial, true)) {
      parts.insert(parts.end(), partial.begin(), partial.end());
      coalesce(parts, kAll);
      for (const auto& p : parts)
        if (p.length < kVnetHeader || p.offset + p.length > kBlockSize ||
            checkVnet(loadVnet(p.data()), p.data() + kVnetHeader, p.length - kVnetHeader, kAll))
          __builtin_trap();
    }
  } else {
    completeChecksum(packet.data(), packet.size(), h);
  }
  return 0;
}

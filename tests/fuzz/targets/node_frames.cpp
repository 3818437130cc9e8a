// The node protocol as either end reads it before a session runs: the hello and its answer
// (a 4-byte length, then JSON, each bounded by kMaxHello), then frame headers and their
// payload lengths against the payload cap.

#include "core/proto/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plenvik::net;
  std::size_t at = 0;
  // A hello (the node's side), then the answer (the core's side), as the reading ends take them.
  for (int side = 0; side < 2 && size - at >= 4; ++side) {
    const std::uint32_t n = getU32(data + at);
    at += 4;
    if (n > kMaxHello || n > size - at) return 0;
    const auto j = nlohmann::json::parse(data + at, data + at + n, nullptr, false);
    if (side == 0) {
      if (const auto h = Hello::fromJson(j)) (void)encodeHello(*h);
    } else if (const auto r = HelloReply::fromJson(j)) {
      (void)encodeReply(*r);
    }
    at += n;
  }
  while (size - at >= kFrameHeader) {
    const FrameHeader h = getHeader(data + at);
    at += kFrameHeader;
    if (h.length > kMaxFramePayload || h.length > size - at) break;
    if (h.type == Frame::Window && h.length == 4) (void)getU32(data + at);
    at += h.length;
  }
  return 0;
}

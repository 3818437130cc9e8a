// The helper's frame reader: a stream of 4-byte big-endian lengths and JSON bodies, each read
// as the XPC layer reads one (the size cap, the nesting count on the text, the parse, the
// string rules), as a hostile local peer would send them.

#include "platform/xpc/xpc.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::xpc::Options options;
  options.maxFrameBytes = 1 << 16;
  options.maxStringBytes = 1 << 12;
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::uint32_t n = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                            (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    if (n == 0 || n > options.maxFrameBytes || n > size - at) break;
    platform::xpc::Json frame;
    std::string why;
    const std::string_view body(reinterpret_cast<const char*>(data + at), n);
    if (platform::xpc::decodeFrame(body, options, frame, &why))
      (void)platform::xpc::checkStrings(frame, options.maxStringBytes, &why, options.maxNesting);
    at += n;
  }
  return 0;
}

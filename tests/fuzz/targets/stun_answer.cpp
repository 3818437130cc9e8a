// A STUN answer, which any host on the path can send to the client's probe: read for the
// transaction whose id is the input's first 12 bytes.

#include "app/connection/stun_client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  const QByteArray id(reinterpret_cast<const char*>(data), 12);
  const QByteArray datagram(reinterpret_cast<const char*>(data + 12),
                            static_cast<qsizetype>(size - 12));
  if (const auto mapped = app::parseStunBindingResponse(datagram, id))
    (void)mapped->first.toString();
  // The same datagram with its own transaction id, so that the attributes are reached.
  if (datagram.size() >= 20) (void)app::parseStunBindingResponse(datagram, datagram.mid(8, 12));
  return 0;
}

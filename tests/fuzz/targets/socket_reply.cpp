// The reply of the socket-message transport, which comes over plain TCP: unscrambled and read
// as the client reads it (strict UTF-8, the nesting limit, then JSON).

#include "app/backend/socket_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const app::MessageReply reply = app::MessageReply::fromBytes(app::unscrambleReplyBytes(bytes));
  (void)reply.dataMap().dump();
  (void)app::MessageReply::fromBytes(bytes).dataMap();
  return 0;
}

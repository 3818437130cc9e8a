// The core's DNS message reading: a question as the tunnel's resolver receives it from any
// program of the machine, and an answer as a resolver (or the node) sends it back.

#include "core/proto/dns.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> msg(data, data + size);
  using namespace plenvik::net;
  if (const auto q = parseDnsQuestion(msg)) {
    (void)dnsEmptyAnswer(msg, 2);
    (void)dnsBuildAnswer(msg, {asio::ip::make_address("192.0.2.1")}, 60);
  }
  (void)dnsAnswerAddresses(msg);
  (void)dnsAnswerTtl(msg);
  (void)dnsId(msg);
  dnsAgeTtls(msg, 30);
  return 0;
}

/*
 * Asks a STUN server over UDP which address and port it sees for this host. stunBinding resolves
 * the server, sends one binding request up to three times and walks the attributes of a matching
 * reply, handing address attributes to readAddress, which fills the result. The call blocks its
 * caller, and calls share no state here.
 */
#include "stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace extension {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t read16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Reads a (XOR-)MAPPED-ADDRESS value.
bool readAddress(const unsigned char* v, std::size_t length, bool xored,
                 const unsigned char* transaction, StunResult& r) {
  if (length < 8) return false;
  const int family = v[1];
  std::uint16_t port = read16(v + 2);
  // The port is masked with the cookie's top half: 0xE242 on the wire ^ 0x2112 gives 0xC350, port
  // 50000.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  unsigned char address[16];
  // Family 1 is IPv4 and 2 is IPv6; others get size 0 and are refused. IPv6 needs 20 bytes, more
  // than the first check ensures.
  std::size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (size == 0 || length < 4 + size) return false;
  std::memcpy(address, v + 4, size);
  if (xored) {
    unsigned char mask[16];
    const std::uint32_t cookie = htonl(kMagicCookie);
    std::memcpy(mask, &cookie, 4);
    std::memcpy(mask + 4, transaction, 12);
    for (std::size_t i = 0; i < size; ++i) address[i] ^= mask[i];
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family == 1 ? AF_INET : AF_INET6, address, text, sizeof text)) return false;
  // Written only after every check, so a refused attribute leaves an earlier result intact.
  r.ok = true;
  r.ip = text;
  r.port = port;
  return true;
}

}  // namespace

StunResult stunBinding(const std::string& server, const std::string& port, bool preferIPv6,
                       std::chrono::milliseconds timeout) {
  StunResult r;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int e = ::getaddrinfo(server.c_str(), port.c_str(), &hints, &found); e != 0 || !found) {
    r.error = std::string("cannot resolve the STUN server: ") + gai_strerror(e);
    return r;
  }
  // The IPv6 choice is a preference: with no match, the first resolved address is used.
  const addrinfo* chosen = found;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if ((a->ai_family == AF_INET6) == preferIPv6) {
      chosen = a;
      break;
    }
  const int fd = ::socket(chosen->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing; it fixes the peer, so recv takes datagrams from that
  // server only.
  if (fd < 0 || ::connect(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
    r.error = std::string("cannot reach the STUN server: ") + std::strerror(errno);
    ::freeaddrinfo(found);
    if (fd >= 0) ::close(fd);
    return r;
  }
  ::freeaddrinfo(found);

  std::array<unsigned char, 20> request{};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xff;
  const std::uint32_t cookie = htonl(kMagicCookie);
  std::memcpy(request.data() + 4, &cookie, 4);
  std::random_device rd;
  for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(rd());

  // Three tries within the time-out.
  const auto each = timeout / 3;
  // Each try resends the same transaction id, so a late answer to an earlier try still matches.
  for (int attempt = 0; attempt < 3 && !r.ok; ++attempt) {
    if (::send(fd, request.data(), request.size(), 0) < 0) {
      r.error = std::string("cannot send the STUN request: ") + std::strerror(errno);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(each.count())) <= 0) {
      r.error = "the STUN server did not answer";
      continue;
    }
    std::vector<unsigned char> reply(1500);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n < 20 || read16(reply.data()) != kBindingSuccess ||
        std::memcmp(reply.data() + 4, request.data() + 4, 16) != 0) {
      r.error = "the STUN server's answer is not a binding response";
      continue;
    }
    // Clipped to the bytes received, which keeps the attribute walk inside the datagram.
    const std::size_t length =
        std::min<std::size_t>(read16(reply.data() + 2), static_cast<std::size_t>(n) - 20);
    std::size_t at = 20;
    bool haveXor = false;
    while (at + 4 <= 20 + length) {
      const std::uint16_t type = read16(reply.data() + at);
      const std::uint16_t size = read16(reply.data() + at + 2);
      if (at + 4 + size > 20 + length) break;
      if (type == kXorMappedAddress)
        haveXor = readAddress(reply.data() + at + 4, size, true, request.data() + 8, r);
      else if (type == kMappedAddress && !haveXor)
        readAddress(reply.data() + at + 4, size, false, request.data() + 8, r);
      // Values are padded to four bytes: size 5 advances 4 + 8 = 12.
      at += 4 + ((size + 3u) & ~3u);
    }
    if (!r.ok) r.error = "the STUN answer carries no address";
  }
  ::close(fd);
  // An earlier failed try may have left its text here.
  if (r.ok) r.error.clear();
  return r;
}

}  // namespace extension

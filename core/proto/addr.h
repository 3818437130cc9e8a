// IP addresses and address blocks (CIDR) for the routing rules and the node's address pool.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace plenvik::net {

struct Cidr {
  asio::ip::address base;  // with the host bits cleared
  int prefix = 0;

  bool contains(const asio::ip::address& a) const;
  bool isV6() const { return base.is_v6(); }
  std::string text() const;
};

// "192.0.2.0/24", "2001:db8::/32", or a bare address (a host block). Surrounding blanks are
// ignored; anything else gives nothing.
std::optional<Cidr> parseCidr(std::string_view text);
std::optional<asio::ip::address> parseAddress(std::string_view text);

// An IPv4-mapped IPv6 address reads as its IPv4 address.
asio::ip::address unmapped(const asio::ip::address& a);

std::string trimmed(std::string_view s);

}  // namespace plenvik::net

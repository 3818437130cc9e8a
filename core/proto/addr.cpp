/*
 * Turns text into IP addresses and CIDR blocks and tests whether an address falls in a block.
 * Parsing trims the text, reads the address, then the prefix length, and zeroes the bits past it,
 * so equal blocks get equal bases. The containment test unmaps the address first, then compares
 * leading bits within one family.
 */
#include "addr.h"

#include <charconv>

namespace plenvik::net {
namespace {

template <std::size_t N>
void clearHostBits(std::array<unsigned char, N>& bytes, int prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    // Network bits that fall in this byte, clamped to 0..8: for a /20, bytes 0 and 1 keep 8, byte
    // 2 keeps 4 (mask 0xF0) and later ones 0.
    const int bitsHere = std::max(0, std::min(8, prefix - int(i) * 8));
    bytes[i] &= static_cast<unsigned char>(bitsHere == 0 ? 0 : (0xFF << (8 - bitsHere)) & 0xFF);
  }
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                int prefix) {
  // The prefix counts down by 8 per byte, so a /0 compares nothing and matches every address of
  // its family.
  for (std::size_t i = 0; i < N && prefix > 0; ++i, prefix -= 8) {
    const unsigned char mask =
        prefix >= 8 ? 0xFF : static_cast<unsigned char>((0xFF << (8 - prefix)) & 0xFF);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  const std::string t = trimmed(text);
  asio::error_code ec;
  auto a = asio::ip::make_address(t, ec);
  if (ec) return std::nullopt;
  return a;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<Cidr> parseCidr(std::string_view text) {
  const std::string t = trimmed(text);
  const auto slash = t.find('/');
  auto addr = parseAddress(std::string_view(t).substr(0, slash));
  if (!addr) return std::nullopt;
  const int maxPrefix = addr->is_v4() ? 32 : 128;
  int prefix = maxPrefix;
  if (slash != std::string::npos) {
    const std::string_view p = std::string_view(t).substr(slash + 1);
    if (p.empty() || p.size() > 3) return std::nullopt;
    const auto r = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The end-pointer check refuses trailing characters as in "/2x"; from_chars accepts a minus
    // sign, hence the test below zero.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || prefix < 0 || prefix > maxPrefix)
      return std::nullopt;
  }
  Cidr c;
  c.prefix = prefix;
  if (addr->is_v4()) {
    auto b = addr->to_v4().to_bytes();
    clearHostBits(b, prefix);
    c.base = asio::ip::address_v4(b);
  } else {
    auto b = addr->to_v6().to_bytes();
    clearHostBits(b, prefix);
    c.base = asio::ip::address_v6(b);
  }
  return c;
}

bool Cidr::contains(const asio::ip::address& raw) const {
  const auto a = unmapped(raw);
  // Mixed families never match, and to_v4 or to_v6 below would throw on them.
  if (a.is_v4() != base.is_v4()) return false;
  if (a.is_v4()) return samePrefix(a.to_v4().to_bytes(), base.to_v4().to_bytes(), prefix);
  return samePrefix(a.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
}

std::string Cidr::text() const { return base.to_string() + "/" + std::to_string(prefix); }

}  // namespace plenvik::net

// The routing rules: regular expressions under match limits, address blocks, and the order in
// which blacklists, whitelists and forced routing decide.

#include "rules.h"
#include "options.h"

#include <gtest/gtest.h>

#include <optional>

using plenvik::core::Pattern;
using plenvik::core::Route;
using plenvik::core::Rules;

namespace {

Rules make(const std::string& white, const std::string& black,
           std::vector<std::string> cidrWhite = {}, std::vector<std::string> cidrBlack = {},
           bool forced = false) {
  // Arguments go into Input by position, and the two patterns share a type as do the two block
  // lists, so swapping white and black still compiles and only turns the expected routes round.
  return Rules(
      Rules::Input{white, black, std::move(cidrWhite), std::move(cidrBlack), forced, 100000});
}

asio::ip::address addr(const char* a) { return asio::ip::make_address(a); }

}  // namespace

TEST(CoreRules, DomainPatternsAsTheClientBuildsThem) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  // Once the first '-' is consumed '^' can no longer hold, so that pattern fails even on "-". The
  // wildcard rule needs a.b at the start or after a dot: x.a.b matches, xa.b does not. In the
  // look-ahead pattern, other.test has neither a.b nor cd but passes the second branch, which
  // rejects names containing "example".
  const Case cases[] = {
      {"(?:-^-^-)", "anything.test", false},  // the never-matching pattern
      {"(?:-^-^-)", "-", false},
      {"(?:^|\\.)a\\.b$", "a.b", true},  // wildcard rule
      {"(?:^|\\.)a\\.b$", "x.a.b", true},
      {"(?:^|\\.)a\\.b$", "xa.b", false},
      {"^a\\.b$", "a.b", true},  // equals rule
      {"^a\\.b$", "a.b.c", false},
      {"(?:a\\.b|cd)", "www.cdn.test", true},                  // contains rules, unanchored search
      {"(?:a\\.b|cd)|^(?!.*example).*$", "other.test", true},  // a remote pattern with look-ahead
      {"(?:a\\.b|cd)|^(?!.*example).*$", "example.test", false},
      {"^white\\.test$", "WHITE.test.",
       true},  // names are matched lower case, without the final dot
  };
  for (const auto& c : cases) {
    const Rules r = make(c.pattern, "");
    // A row marked false only has to differ from Route::Node, so it does not tell std::nullopt
    // from Route::Direct.
    EXPECT_EQ(r.byName(c.host) == std::optional<Route>(Route::Node), c.matches)
        << c.pattern << " on " << c.host;
  }
}

TEST(CoreRules, PatternsThatDoNotCompileOrRunTooLongMatchNothing) {
  const Pattern broken("(unclosed", 1000);
  EXPECT_FALSE(broken.valid());
  EXPECT_FALSE(broken.search("unclosed"));

  // Catastrophic backtracking stops at the match limit instead of running for ever.
  const Pattern slow("^(a+)+$", 10000);
  // Fatal, because a pattern that failed to compile also answers false to search, and the next
  // check would then pass for the wrong reason.
  ASSERT_TRUE(slow.valid());
  // The '!' makes '$' fail, and the 64 letters can be split among the nested repeats in 2^63 ways,
  // far beyond the limit of 10000.
  EXPECT_FALSE(slow.search(std::string(64, 'a') + "!"));
  EXPECT_TRUE(slow.hitLimit());
  EXPECT_TRUE(slow.search("aaaa"));
}

TEST(CoreRules, BlacklistsWinOverWhitelistsAndForcedRoutingDecidesTheRest) {
  const Rules r =
      make("white", "black", {"203.0.113.0/24", "2001:db8::/32"}, {"203.0.113.12", "bogus"}, false);
  EXPECT_EQ(r.byName("white.test"), Route::Node);
  EXPECT_EQ(r.byName("white.black.test"), Route::Direct);
  EXPECT_EQ(r.byName("other.test"), std::nullopt);
  EXPECT_EQ(r.byAddress(addr("203.0.113.10")), Route::Node);
  EXPECT_EQ(r.byAddress(addr("203.0.113.12")), Route::Direct);
  // The IPv6-mapped form has to be compared with the IPv4 blocks; taken as plain IPv6 it would
  // match neither list and escape the blacklist entry.
  EXPECT_EQ(r.byAddress(addr("::ffff:203.0.113.12")), Route::Direct);
  EXPECT_EQ(r.byAddress(addr("2001:db8::5")), Route::Node);
  EXPECT_EQ(r.byAddress(addr("198.51.100.1")), std::nullopt);
  EXPECT_EQ(r.cidrBlacklist().size(), 1u);  // "bogus" was ignored
  EXPECT_EQ(r.fallback(), Route::Direct);
  EXPECT_EQ(make("", "", {}, {}, true).fallback(), Route::Node);
  EXPECT_EQ(make("", "", {}, {}, true).forAddress(addr("198.51.100.1")), Route::Node);
}

TEST(CoreRules, AddressBlocks) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not a block
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1/32"},
      {" 192.0.2.77/24 ", "192.0.2.0/24"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/8x", nullptr},
      {"example.test", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto b = plenvik::net::parseCidr(c.text);
    if (!c.normal) {
      EXPECT_FALSE(b) << c.text;
      continue;
    }
    ASSERT_TRUE(b) << c.text;
    EXPECT_EQ(b->text(), c.normal);
  }
}

TEST(CoreOptions, ValuesAsTheClientSendsThem) {
  plenvik::core::OptionTexts t;
  const auto defaults = plenvik::core::parseOptions(t);
  EXPECT_EQ(defaults.tlsBits, 31u);
  EXPECT_EQ(defaults.uploadBytesPerSecond, 6400u * 1024u);
  EXPECT_EQ(defaults.downloadBytesPerSecond, 0u);
  EXPECT_FALSE(defaults.ipv6);
  EXPECT_TRUE(defaults.forced);
  EXPECT_EQ(defaults.dnsProtocol, plenvik::core::DnsProtocol::Tls);
  EXPECT_EQ(defaults.dnsMode, plenvik::core::DnsMode::Hide);

  // set() answers whether the name is known, not whether the value is usable: "fast" and "70000"
  // are accepted here and dealt with in parseOptions.
  EXPECT_TRUE(t.set("TLSMode", "6"));
  EXPECT_TRUE(t.set("LinkupLimit", "12.5"));
  EXPECT_TRUE(t.set("LinkdownLimit", "fast"));
  EXPECT_TRUE(t.set("IPv6", "on"));
  EXPECT_TRUE(t.set("ForceRouting", "auto"));
  EXPECT_TRUE(t.set("DNSProtocol", "udp"));
  EXPECT_TRUE(t.set("DNSMode", "direct"));
  EXPECT_TRUE(t.set("DNSServer", "not-an-address"));
  EXPECT_TRUE(t.set("HivePort", "70000"));
  EXPECT_TRUE(t.set("CIDRWhitelist", "10.0.0.0/8"));
  EXPECT_TRUE(t.set("CIDRWhitelist", "192.0.2.0/24"));
  EXPECT_FALSE(t.set("NoSuchOption", "x"));
  const auto p = plenvik::core::parseOptions(t);
  EXPECT_EQ(p.tlsBits, 6u);
  // 12.5 * 1024 = 12800: the fraction counts before the result becomes whole bytes.
  EXPECT_EQ(p.uploadBytesPerSecond, 12800u);
  EXPECT_EQ(p.downloadBytesPerSecond, 0u);  // not a number: no limit
  EXPECT_TRUE(p.ipv6);
  EXPECT_FALSE(p.forced);
  EXPECT_EQ(p.dnsProtocol, plenvik::core::DnsProtocol::Udp);
  EXPECT_EQ(p.dnsMode, plenvik::core::DnsMode::Direct);
  EXPECT_EQ(p.dnsServer, "");
  // 70000 does not fit a 16-bit port (at most 65535); it becomes 0 and is not wrapped round to
  // 4464.
  EXPECT_EQ(p.nodePort, 0);
  // Repeating this option appends in order, while a second TLSMode below replaces the first.
  EXPECT_EQ(t.cidrWhitelist, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));

  plenvik::core::OptionTexts odd;
  odd.set("TLSMode", "0");
  EXPECT_EQ(plenvik::core::parseOptions(odd).tlsBits & 3u, 3u);  // no version allowed: both are
  odd.set("TLSMode", "x");
  EXPECT_EQ(plenvik::core::parseOptions(odd).tlsBits, 31u);
}

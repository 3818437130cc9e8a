// The routing rules: which traffic goes through the node and which goes directly.
//
// A name is matched against the domain blacklist and whitelist (regular expressions, found
// anywhere in the lower-case name); an address against the CIDR blacklist and whitelist. A
// blacklist match sends the traffic directly, a whitelist match through the node; without a
// match, forced routing sends it through the node and "auto" directly.
#pragma once

#include "../proto/addr.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace plenvik::core {

enum class Route { Node, Direct };

// One regular expression from the client, compiled with PCRE2 and matched under a match and
// depth limit, so that no pattern can take unbounded time. A pattern that does not compile
// matches nothing (and was logged).
class Pattern {
 public:
  Pattern(const std::string& text, std::uint32_t matchLimit);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool valid() const { return code_ != nullptr; }
  // A match that hits the limit counts as no match (and is logged once).
  bool search(std::string_view subject) const;
  bool hitLimit() const { return hitLimit_; }

 private:
  ::pcre2_real_code_8* code_ = nullptr;
  ::pcre2_real_match_context_8* context_ = nullptr;
  mutable std::atomic<bool> hitLimit_{false};  // matched from every loop thread
};

class Rules {
 public:
  struct Input {
    std::string domainWhitelist, domainBlacklist;
    std::vector<std::string> cidrWhitelist, cidrBlacklist;
    bool forced = true;
    std::uint32_t matchLimit = 100000;
  };
  explicit Rules(const Input& in);

  bool forced() const { return forced_; }
  // The domain rules alone: nothing when neither list matches.
  std::optional<Route> byName(std::string_view host) const;
  // The address rules alone.
  std::optional<Route> byAddress(const asio::ip::address& a) const;
  // Forced routing decides what no rule matched.
  Route fallback() const { return forced_ ? Route::Node : Route::Direct; }
  Route forAddress(const asio::ip::address& a) const { return byAddress(a).value_or(fallback()); }
  bool hasAddressRules() const { return !white_.empty() || !black_.empty(); }

  const std::vector<net::Cidr>& cidrWhitelist() const { return white_; }
  const std::vector<net::Cidr>& cidrBlacklist() const { return black_; }

 private:
  static std::vector<net::Cidr> parseList(const std::vector<std::string>& items, const char* name);
  std::unique_ptr<Pattern> white_re_, black_re_;
  std::vector<net::Cidr> white_, black_;
  bool forced_;
};

// Lower case, without a final dot.
std::string normalHost(std::string_view host);

}  // namespace plenvik::core

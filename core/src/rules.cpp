/*
 * Two regular expressions judge host names and two block lists judge addresses; both lookups try
 * the blacklist first and return nothing when neither matches, leaving the choice to the caller.
 * The lists are built in the constructor, where an unusable pattern or block is logged and dropped
 * instead of failing the whole set. Later lookups change only the flag that limits logging, so
 * several threads can share one object.
 */
#include "rules.h"

#include "../proto/log.h"

#include "shared/remote_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>

namespace plenvik::core {

Pattern::Pattern(const std::string& text, std::uint32_t matchLimit) {
  // An empty regular expression would match every name; leaving code_ null makes search return
  // false instead.
  if (text.empty()) return;
  if (text.size() > pattern::kMaxLength) {
    net::log("rule ignored: the pattern is longer than ", pattern::kMaxLength, " bytes");
    return;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Client patterns are ECMAScript-style: \u escapes as ECMAScript writes them; \C never.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                        pattern::compileOptions(), &error, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    net::log("rule ignored: the pattern does not compile at offset ", offset, ": ",
             reinterpret_cast<const char*>(message));
    return;
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional: the interpreter is used without it
  context_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context_, matchLimit);
  // The default match limit of 100000 gives a depth of 10000, while a limit of 5000 gives 1000,
  // not 500.
  pcre2_set_depth_limit(context_, std::max<std::uint32_t>(1000, matchLimit / 10));
  pcre2_set_heap_limit(context_, 16 * 1024);  // KiB
}

Pattern::~Pattern() {
  if (context_) pcre2_match_context_free(context_);
  if (code_) pcre2_code_free(code_);
}

bool Pattern::search(std::string_view subject) const {
  if (!code_) return false;
  // Match data is written during a match, so each call makes its own; code_ and context_ are only
  // read.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (!data) return false;
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, data, context_);
  pcre2_match_data_free(data);
  if (rc >= 0) return true;
  // exchange returns the earlier value, so one thread logs even if several fail together.
  if (rc != PCRE2_ERROR_NOMATCH && !hitLimit_.exchange(true)) {
    net::log("a domain rule stopped at its match limit (code ", rc, "); it counts as no match");
  }
  return false;
}

// "Example.COM." becomes "example.com", so patterns need to allow for neither capitals nor a final
// dot.
std::string normalHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::vector<net::Cidr> Rules::parseList(const std::vector<std::string>& items, const char* name) {
  std::vector<net::Cidr> out;
  for (const auto& item : items) {
    if (auto c = net::parseCidr(item))
      out.push_back(*c);
    else
      net::log(name, " item ignored: \"", item, "\" is not an address block");
  }
  return out;
}

Rules::Rules(const Input& in)
    : white_re_(std::make_unique<Pattern>(in.domainWhitelist, in.matchLimit)),
      black_re_(std::make_unique<Pattern>(in.domainBlacklist, in.matchLimit)),
      white_(parseList(in.cidrWhitelist, "CIDRWhitelist")),
      black_(parseList(in.cidrBlacklist, "CIDRBlacklist")),
      forced_(in.forced) {}

std::optional<Route> Rules::byName(std::string_view rawHost) const {
  const std::string host = normalHost(rawHost);
  if (black_re_->search(host)) return Route::Direct;
  if (white_re_->search(host)) return Route::Node;
  return std::nullopt;
}

std::optional<Route> Rules::byAddress(const asio::ip::address& a) const {
  for (const auto& c : black_)
    if (c.contains(a)) return Route::Direct;
  for (const auto& c : white_)
    if (c.contains(a)) return Route::Node;
  return std::nullopt;
}

}  // namespace plenvik::core

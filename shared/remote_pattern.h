#pragma once
// The one check of a regular expression that came from outside (the remote configuration, a
// user's rule): it compiles with PCRE2 exactly as the tunnel core compiles its domain rules,
// and it is at most kMaxLength bytes long. No Qt, so that the core and the application link
// the same code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plenvik::pattern {

// The longest pattern accepted, in bytes (a run of literal characters this long still
// compiles in PCRE2's compiled-size limit).
inline constexpr std::size_t kMaxLength = 16384;

// The PCRE2 compile options of every domain pattern: ECMAScript-style \u escapes, never \C.
std::uint32_t compileOptions();

// True when the text is within the length cap and compiles; otherwise the reason goes to
// `error` when given.
bool isValid(std::string_view text, std::string* error = nullptr);

}  // namespace plenvik::pattern

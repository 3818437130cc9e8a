#pragma once
// How deep the arrays and objects of a JSON text sit inside one another, counted on the text
// without parsing it (strings skipped), so that a text nested too deep is refused before a
// parser, a copy or anything else walks the value recursively. For every JSON that comes from
// outside: the helper's frames, the backend's answers.

#include <cstddef>
#include <string_view>

namespace platform {

// The deepest nesting, counted only up to `limit + 1` (a deeper text stops the count there).
std::size_t jsonNesting(std::string_view text, std::size_t limit);

inline bool jsonNestsWithin(std::string_view text, std::size_t limit) {
  return jsonNesting(text, limit) <= limit;
}

}  // namespace platform

/*
 * Copies a text byte by byte, escaping where needed: a newline becomes \x0a. Bytes from 0x80 up
 * pass unchanged, so UTF-8 text survives.
 */
#include "log_escape.h"

namespace plenvik {

std::string escapedForLog(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace plenvik

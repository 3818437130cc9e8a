/*
 * Checks a pattern by length and then by a trial compile whose result is freed at once.
 */
#include "remote_pattern.h"

// Must precede the include, where it maps the generic pcre2 names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace plenvik::pattern {

std::uint32_t compileOptions() { return PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C; }

bool isValid(std::string_view text, std::string* error) {
  // Exactly 16384 bytes still pass; the cap is tested first, so longer texts never reach the
  // compiler.
  if (text.size() > kMaxLength) {
    if (error) *error = "the pattern is longer than " + std::to_string(kMaxLength) + " bytes";
    return false;
  }
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       compileOptions(), &code, &offset, nullptr);
  if (!compiled) {
    if (error) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      *error =
          "at offset " + std::to_string(offset) + ": " + reinterpret_cast<const char*>(message);
    }
    return false;
  }
  pcre2_code_free(compiled);
  return true;
}

}  // namespace plenvik::pattern

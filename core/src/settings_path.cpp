// The settings file of this build: the installed path in the shipped library, a file in the
// build tree in the library the tests load. Only the test library also takes another file
// from its environment, so that one test can run the core with settings of its own.
#include "settings.h"

#include <cstdlib>

namespace plenvik::core {

const char* coreSettingsPath() {
#ifdef PLENVIK_CORE_SETTINGS_ENV
  if (const char* other = std::getenv(PLENVIK_CORE_SETTINGS_ENV); other && *other) return other;
#endif
  return PLENVIK_CORE_SETTINGS_FILE;
}

}  // namespace plenvik::core

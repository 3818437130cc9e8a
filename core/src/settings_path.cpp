// The settings file of this build: the installed path in the shipped library, a file in the
// build tree in the library the tests load.
#include "settings.h"

namespace plenvik::core {

const char* coreSettingsPath() { return PLENVIK_CORE_SETTINGS_FILE; }

}  // namespace plenvik::core

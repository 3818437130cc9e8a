#include "core.h"

#include "service_locator.h"

extern void qml_register_types_Plenvik_Core();

namespace app {

void registerCore(ServiceLocator& locator) {
  Q_UNUSED(locator);
  // QML keeps a module's types for the process.
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Core();
  typesDone = true;
}

}  // namespace app

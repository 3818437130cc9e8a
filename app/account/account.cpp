#include "account.h"

extern void qml_register_types_Plenvik_Account();

namespace app {

void registerAccount() {
  static bool done = false;
  if (done) return;
  done = true;
  qml_register_types_Plenvik_Account();
}

}  // namespace app

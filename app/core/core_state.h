#pragma once
// Puts every process-wide state of the core services back to its first value (tests run many
// start-ups in one process).

namespace app {

void resetCoreStateForTests();

}  // namespace app

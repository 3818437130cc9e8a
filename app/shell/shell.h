#pragma once
// Sets the application shell up in the library: the QML types, the fonts, the value types of
// route arguments and the root view of the start-up.

namespace app {

// Once per process, before the start-up hands over its root view.
void registerShell();

}  // namespace app

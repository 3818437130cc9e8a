#pragma once
// Sets the application shell up in the library: the QML types, the fonts, the value types of
// route arguments and the root view of the start-up.

namespace app {

// Once per process, before the start-up hands over its root view.
void registerShell();
// What the shell does inside the backend's configuration apply: the menus reload, and the root
// view tells whether a screen context exists.
void installShellHooks();

}  // namespace app

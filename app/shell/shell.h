#pragma once
// Sets the application shell up in the library: the QML types, the fonts, the value types of
// route arguments, the root view of the start-up, and the shell's steps in the backend's work
// (the menus reload and the root view's context in the configuration apply, the host refresh,
// the translation download and the notification service).

namespace app {

class ServiceLocator;

// The folder's registration, after the backend's and before the start-up; again after each
// reset of the locator (tests).
void registerShell(ServiceLocator& locator);

}  // namespace app

#pragma once
// Sets the core folder up in the library: its QML module (Plenvik.Core), whose views the
// start-up shows before any upper folder's.

namespace app {

class ServiceLocator;

// First of the folders' registrations, once per process and again after each reset of the
// locator (tests).
void registerCore(ServiceLocator& locator);

}  // namespace app

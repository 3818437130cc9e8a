#pragma once
// Sets the account folder up in the library: its QML types, the pages of its routes and the
// start-up screen's steps it owns (the device registration, the wait for the network).

namespace app {

class ServiceLocator;

// The folder's registration, after the shell's and before the start-up; again after each reset
// of the locator (tests).
void registerAccount(ServiceLocator& locator);

}  // namespace app

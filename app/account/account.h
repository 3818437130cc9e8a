#pragma once
// Sets the account folder up in the library: its QML types and the pages of its routes.

namespace app {

// Once per process, before the start-up hands over its root view: the QML types, the "login"
// page and the start-up screen's device registration.
void registerAccount();

}  // namespace app

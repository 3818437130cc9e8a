#pragma once
// The shell's screens: the start-up screen of the route "init" (splash_screen.h) and the home
// page until its folder provides one.

namespace app {

// Registers the shell's screens with the router and their QML types.
void registerShellScreens();
// The home screen's page (route "home").
void registerHomeScreen();

}  // namespace app

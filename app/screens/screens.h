#pragma once
// The top floor of the application: the start-up screen of the route "init" (splash_screen.h),
// the home screen, the menus, settings, languages and about pages, the tray menu and the update
// check.

namespace app {

// Registers the screens with the router and their QML types.
void registerScreens();
// The home screen's page (route "home").
void registerHomeScreen();

}  // namespace app

#pragma once
// The top floor of the application: the start-up screen of the route "init" (splash_screen.h),
// the home screen, the menus, settings, languages and about pages, the tray menu and the update
// check.

namespace app {

class ServiceLocator;

// The folder's registration, the last before the start-up; again after each reset of the
// locator (tests): the QML types, the pages and views with the router, and the tray menu as the
// start-up's tray listener.
void registerScreens(ServiceLocator& locator);

}  // namespace app

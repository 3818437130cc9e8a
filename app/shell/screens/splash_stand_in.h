#pragma once
// The start-up screen of the route "init" until the first-screen subsystem builds it: it runs
// the screen's last step (the start link opened with the init flag, the router's
// initialisation completed, the storage notice installed) and, when it goes, tells the root
// that the start-up screen is gone.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>

namespace app {

class SplashStandInState : public app::ScreenState {
  Q_OBJECT
  QML_ELEMENT
 public:
  using ScreenState::ScreenState;
  ~SplashStandInState() override;

 protected:
  void init() override;

 private:
  void finish();
};

// Registers the shell's screens with the router and their QML types.
void registerShellScreens();
// The home screen's page (route "home").
void registerHomeScreen();

}  // namespace app

/*
 * Runs the last step of the start-up screen and registers the shell's screens. init defers finish
 * to the event loop, finish hands over to the start link, and the destructor tells the root that
 * the screen is gone.
 */
#include "splash_stand_in.h"

#include "shell_pages.h"

#include "app/core/clock.h"
#include "app/core/startup.h"
#include "app/shell/app_links.h"
#include "app/shell/app_root.h"
#include "app/shell/router.h"

#include <QMetaObject>

extern void qml_register_types_Plenvik_Shell_Screens();

namespace app {

// The queued call captures nothing of this object, which may be gone when it runs.
SplashStandInState::~SplashStandInState() {
  dispose();
  // As a separate step: the root keeps animations running until the screen is really gone.
  QMetaObject::invokeMethod(&RootStatus::instance(), [] { RootStatus::instance().hideSplash(); }, Qt::QueuedConnection);
}

void SplashStandInState::init() {
  // The screen's last step, once the view is up.
  singleShot(Milliseconds(0), this, [this] { finish(); });
}

void SplashStandInState::finish() {
  AppRouter& router = AppRouter::instance();
  // A std::exception thrown here does not end the start-up: it is reported, home is opened if a
  // root context exists, and completeInit still follows.
  try {
    openAppLink(router.initialLink(), true);
  } catch (const std::exception& e) {
    runGuarded(reportAppError(QStringLiteral("open_app_link_failed"), QString::fromUtf8(e.what())));
    if (router.rootContext()) router.goNamed(QStringLiteral("home"), QVariantMap{{QStringLiteral("initialized"), true}});
  }
  router.completeInit();
  installStorageNotice();
}

void registerShellScreens() {
  static bool done = false;
  if (!done) qml_register_types_Plenvik_Shell_Screens();
  done = true;
  AppRouter& router = AppRouter::instance();
  router.registerPage(QStringLiteral("init"), QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/StandInSplash.qml")));
  registerHomeScreen();
  registerShellPages();
}

}  // namespace app

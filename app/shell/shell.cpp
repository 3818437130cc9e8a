#include "shell.h"

#include "parental_lock_service.h"

#include "host_refresh.h"
#include "icons.h"
#include "menus.h"
#include "route_args.h"
#include "router.h"
#include "theme.h"

#include "app/backend/remote_config.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QFont>
#include <QGuiApplication>

extern void qml_register_types_Plenvik_Shell();

namespace app {

namespace {

// What the process keeps once: the QML types, the value types and the fonts.
void registerTypesAndFonts() {
  static bool done = false;
  if (done) return;
  done = true;
  qml_register_types_Plenvik_Shell();
  qRegisterMetaType<PhoneNumber>();
  qRegisterMetaType<RouteCallback>();
  qRegisterMetaType<StoreCredit>();
  qRegisterMetaType<Access>();
  qRegisterMetaType<MenuIcon>();
  AppTheme::installFontSubstitutes();
  ensureIconFontLoaded();
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QFont font = QGuiApplication::font();
    font.setFamily(AppTheme::fontFamily());
    QGuiApplication::setFont(font);
  }
}

}  // namespace

void registerShell(ServiceLocator& locator) {
  Q_UNUSED(locator);
  registerTypesAndFonts();
  startupHooks().appRootUrl = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"));
  auto& hooks = remoteConfigHooks();
  hooks.loadMenus = [] { service<AppMenus>().loadFromConfig(); };
  hooks.hasRootContext = [] { return service<AppRouter>().rootContext() != nullptr; };
  installFirstScreenHooks();
  installParentalLock();
}

}  // namespace app

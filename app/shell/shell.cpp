#include "shell.h"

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

void registerShell() {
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
  startupHooks().appRootUrl = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"));
  installShellHooks();
}

void installShellHooks() {
  auto& hooks = remoteConfigHooks();
  hooks.loadMenus = [] { service<AppMenus>().loadFromConfig(); };
  hooks.hasRootContext = [] { return service<AppRouter>().rootContext() != nullptr; };
}

}  // namespace app

/*
 * Connects the shell to the rest of the application through the service locator. registerShell
 * first sets up the QML types, value types and fonts, then registers the root view and the steps
 * object. The backend reaches the menus, router, translations and notifications through that
 * object, whose methods forward to them.
 */
#include "shell.h"

#include "parental_lock_service.h"

#include "host_refresh.h"
#include "icons.h"
#include "local_notifications.h"
#include "menus.h"
#include "route_args.h"
#include "router.h"
#include "theme.h"

#include "app/backend/backend_steps.h"
#include "app/backend/translations.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QFont>
#include <QGuiApplication>

extern void qml_register_types_Plenvik_Shell();

namespace app {

namespace {

// What the process keeps once: the QML types, the value types and the fonts.
void registerTypesAndFonts() {
  // Later calls of registerShell skip this block, so a reset locator gets its services again
  // without repeating the process-wide setup.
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
  // The cast gives null when there is no application object or it is not a GUI one; the default
  // font is then left alone. Otherwise only the family changes and the font's other properties
  // stay.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QFont font = QGuiApplication::font();
    font.setFamily(AppTheme::fontFamily());
    QGuiApplication::setFont(font);
  }
}

// The shell's steps in the backend's work.
class ShellFolderSteps final : public ShellSteps {
 public:
  void loadMenus() override { service<AppMenus>().loadFromConfig(); }
  bool hasRootContext() const override { return service<AppRouter>().rootContext() != nullptr; }
  bool hasScreen() const override { return hasRootContext(); }
  void refreshTranslations(QString language, std::optional<Milliseconds> timeout) override {
    // The app:: qualifier is needed, since the plain name would find this member instead of the
    // free function.
    runGuarded(app::refreshTranslations(language, timeout));
  }
  QCoro::Task<> scheduleStoredNotifications() override {
    return NotificationService::scheduleStoredNotifications();
  }
  void startConfigRefreshTimer() override { NotificationService::startConfigRefreshTimer(); }
  QCoro::Task<> silentHostRefresh() override { return refreshHubHosts(true, std::nullopt, true); }
};

class ShellRootView final : public AppRootView {
 public:
  QUrl appRootUrl() const override {
    return QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"));
  }
};

}  // namespace

void registerShell(ServiceLocator& locator) {
  registerTypesAndFonts();
  // A root view or steps object registered earlier is kept; these defaults only fill the gaps.
  if (!locator.isRegistered<AppRootView>())
    locator.registerSingleton<AppRootView>(std::make_shared<ShellRootView>());
  if (!locator.isRegistered<ShellSteps>())
    locator.registerSingleton<ShellSteps>(std::make_shared<ShellFolderSteps>());
  NotificationService::install();
  installParentalLock();
}

}  // namespace app

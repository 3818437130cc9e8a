#include "screens.h"

#include "tray_menu.h"
#include "update_check.h"

#include "app/content/content.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Screens();

namespace app {

namespace {
class UpdateAfterDeletion final : public AccountDeletionFollowUp {
 public:
  QCoro::Task<> afterAccountDeletion() override { co_await resumeUpdateCheckAfterDeletion(); }
};
}  // namespace

void registerScreens(ServiceLocator& locator) {
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Screens();
  typesDone = true;
  // The home screen's banner and the dialogs' HTML are content views.
  registerContentViews();
  AppRouter& router = locator.service<AppRouter>();
  const QString base = QStringLiteral("qrc:/qt/qml/Plenvik/Screens/");
  router.registerPage(QStringLiteral("init"), QUrl(base + QStringLiteral("SplashScreen.qml")));
  // The check-IP page draws the home screen's world map; its state is the diagnostics folder's.
  router.registerPage(QStringLiteral("checkIp"), QUrl(base + QStringLiteral("CheckIpPage.qml")));
  router.registerPage(QStringLiteral("home"), QUrl(base + QStringLiteral("HomeScreen.qml")));
  router.registerView(QStringLiteral("PlanTimeTile"),
                      QUrl(base + QStringLiteral("PlanTimeTile.qml")));
  // The menu pages and the settings, languages and about pages (shell_pages.h).
  for (const char* page :
       {"menu:MenuPage", "accountMenu:AccountMenuPage", "contact:ContactMenuPage",
        "setting:SettingsPage", "languages:LanguagesPage", "about:AboutPage"}) {
    const QStringList parts = QString::fromLatin1(page).split(QLatin1Char(':'));
    router.registerPage(parts[0], QUrl(base + parts[1] + QStringLiteral(".qml")));
  }
  router.registerView(QStringLiteral("navigationBar"),
                      QUrl(base + QStringLiteral("BottomNavBar.qml")));
  installTrayMenu(locator);
  if (!locator.isRegistered<AccountDeletionFollowUp>())
    locator.registerSingleton<AccountDeletionFollowUp>(std::make_shared<UpdateAfterDeletion>());
}

}  // namespace app

#pragma once
// A world for the tests of the account pages: the account world with the shell, account,
// account-centre and screens folders registered and the application's root loaded offscreen,
// the start-up screen passing straight on to home.

#include "account_world.h"

#include "app/account/account.h"
#include "app/account_centre/user_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/screens/screens.h"
#include "app/screens/splash_screen.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "platform/applinks/app_links.h"
#include "qml_harness.h"

#include <QTest>

#include <memory>

namespace accounttest {

class AccountPagesWorld : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    app::ServiceLocator& locator = app::ServiceLocator::instance();
    app::registerShell(locator);
    app::registerAccount(locator);
    app::registerAccountCentre(locator);
    app::registerScreens(locator);
    // The start-up screen passes straight on to the first screen.
    app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
        std::make_shared<app::splash::PassOn>());
    platform::setAppLinks(std::make_unique<platform::ScriptedAppLinks>());
    harness = std::make_unique<testsupport::QmlHarness>();
    ASSERT_NE(harness->load(QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"))), nullptr)
        << harness->warningText().toStdString();
    ASSERT_TRUE(settle([] { return app::service<app::AppRouter>().isInitialized(); }));
  }
  void TearDown() override {
    if (harness) {
      EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
    }
    harness.reset();
    platform::setAppLinks(nullptr);
    AccountWorld::TearDown();
  }

  // From now on the pop-up ads the pages offer are recorded in offeredAds instead of shown.
  void recordPopupAds() {
    class RecordingAds : public app::PopupAdService {
     public:
      explicit RecordingAds(QStringList& ads) : ads_(ads) {}
      void showPopupAd(QString placement) override { ads_ << placement; }

     private:
      QStringList& ads_;
    };
    app::ServiceLocator::instance().registerSingleton<app::PopupAdService>(
        std::make_shared<RecordingAds>(offeredAds));
  }

  app::AppRouter& router() { return app::service<app::AppRouter>(); }
  QStringList shellNames() {
    QStringList out;
    for (auto* e : router().shellNavigator()->entries()) out << e->name();
    return out;
  }
  app::RouteEntry* topDialog() {
    auto* top = router().rootNavigator()->top();
    return top && top->isDialog() ? top : nullptr;
  }
  // Pages live in the item tree, not the object tree.
  static QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (!item) return nullptr;
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = findItem(child, objectName)) return found;
    return nullptr;
  }
  // Clicks the centre of a shown item of the page.
  bool clickItem(QQuickItem* item) {
    if (!item || !item->isVisible()) return false;
    harness->capture();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
    return true;
  }
  std::optional<QString> secure(const char* key) {
    return await(app::secureStoreRead(QString::fromLatin1(key)));
  }

  std::unique_ptr<testsupport::QmlHarness> harness;
  QStringList offeredAds;
};

}  // namespace accounttest

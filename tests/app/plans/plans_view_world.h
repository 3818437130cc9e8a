/*
 * Puts the application's root QML page into a harness window and drives it by object name, on top
 * of the services and backend of PlansWorld. loadRoot has to come first: settle, click, save and
 * decodeShownQr use the harness without a check, while shown and textOf answer null or empty text
 * when there is none. open goes through the router and then settles, so a page is laid out before
 * a test looks at it. Locale, theme and harness are put back or dropped before PlansWorld is torn
 * down.
 */
#pragma once
// The plans' views as the user sees them: the root view offscreen over the development backend
// (the plans world), clicked through by object name and captured in the three themes.

#include "plans_world.h"

#include "app/account/qr_decoder.h"
#include "app/core/locale_model.h"
#include "app/plans/store_page.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/theme.h"

#include "qml_harness.h"

#include <QLocale>
#include <QQuickItem>
#include <QTest>

#include <memory>

extern void qml_register_types_Plenvik_AccountCentre();
extern void qml_register_types_Plenvik_Plans();

namespace planstest {

class PlansViewWorld : public PlansWorld {
 protected:
  void SetUp() override {
    PlansWorld::SetUp();
    // QML types are registered once for the process, while SetUp runs for each test, so a static
    // flag guards this block.
    static bool registered = false;
    if (!registered) {
      registered = true;
      qml_register_types_Plenvik_AccountCentre();
      qml_register_types_Plenvik_Plans();
      app::registerShell(app::ServiceLocator::instance());
    }
    applyStoreKeys();
    savedLocale = QLocale();
    // The default locale belongs to the whole process; it is fixed so that texts do not depend on
    // the machine, and TearDown restores it.
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
  }
  void TearDown() override {
    // The harness goes first, while the services its views are bound to are still there.
    harness.reset();
    QLocale::setDefault(savedLocale);
    app::applyBrandTheme(QStringLiteral("quorvane"));
    PlansWorld::TearDown();
  }

  QQuickItem* loadRoot() {
    harness = std::make_unique<testsupport::QmlHarness>();
    QQuickItem* root = harness->load(QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml")));
    EXPECT_NE(root, nullptr) << harness->warningText().toStdString();
    return root;
  }
  void open(const QString& route, const QVariantMap& extra = {}) {
    app::service<app::AppRouter>().goNamed(route, extra);
    settle();
  }
  // Lets real I/O, queued work and (in steps) virtual time run, laying the views out.
  void settle(int realMs = 300) {
    // The condition is false throughout, so this uses up the whole of realMs.
    until([] { return false; }, realMs);
    harness->capture();
  }
  QQuickItem* shown(const QString& name) const { return harness ? harness->shown(name) : nullptr; }
  QString textOf(const QString& name) const {
    QQuickItem* item = shown(name);
    return item ? item->property("text").toString() : QString();
  }
  bool click(const QString& name) {
    // The capture brings the layout up to date, because the click goes to the item's centre in
    // window coordinates. True means that the click was sent, not that it had an effect.
    harness->capture();
    QQuickItem* item = shown(name);
    if (!item) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle(100);
    return true;
  }
  app::StorePageState* storePage() {
    QQuickItem* page = shown(QStringLiteral("storePage"));
    return page ? page->property("pageState").value<app::StorePageState*>() : nullptr;
  }
  void save(const QString& name) {
    harness->capture();
    harness->savePng(QStringLiteral("app.plans"), name);
    EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
  }
  // The QR code shown on the page, decoded.
  QString decodeShownQr() {
    QQuickItem* item = shown(QStringLiteral("pendingQrImage"));
    if (!item) return {};
    const QImage window = harness->capture();
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Eight pixels on each side keep the light border a decoder needs around the code. An
    // unreadable code gives empty text.
    return app::decodeQrImage(window.copy(box.toAlignedRect().adjusted(-8, -8, 8, 8)))
        .value_or(QString());
  }
  Json payNow(const char* method, const char* pid = "vip-30") {
    const app::PayOutcome out = await(app::planCatalogue().pay(
        &rootContext, QString::fromLatin1(method),
        Json{{"pid", pid}, {"currency", nullptr}, {"link", "0"}, {"coupons", Json::array()}}));
    return out.order;
  }

  std::unique_ptr<testsupport::QmlHarness> harness;
  QLocale savedLocale;
};

}  // namespace planstest

#pragma once
// A clean shell world for one test: virtual time, inline log I/O, empty registries and a fresh
// router, menus, state holders, theme and host state; QML views load offscreen in a harness
// that fails on any QML warning.

#include "app/backend/backend_setup.h"
#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/app_status.h"
#include "app/core/clock.h"
#include "app/core/core.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/session_trail.h"
#include "app/screens/screens.h"
#include "app/screens/splash_screen.h"
#include "app/shell/app_root.h"
#include "app/shell/backend_view.h"
#include "app/shell/dialogs.h"
#include "app/shell/menus.h"
#include "app/shell/page_frame.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "platform/applinks/app_links.h"
#include "platform/config/settings.h"
#include "platform/preferences/preferences.h"
#include "recorded_urls.h"

#include "qml_harness.h"
#include "test_env.h"

#include <QDir>
#include <QStandardPaths>
#include <QTest>
#include <QtCore/QFuture>

#include <gtest/gtest.h>

namespace shelltest {

// The folders up to the shell, registered in the process's locator (again after its reset).
inline void registerShellFolders() {
  app::ServiceLocator& locator = app::ServiceLocator::instance();
  app::registerCore(locator);
  app::registerShell(locator);
}

// Readers for routes of the features that stand in: each hands the arguments on as they came, so
// that what a link or a navigation carries shows in the page's properties (the features' own
// readers have their folders' tests).
inline void readArgumentsAsGiven(std::initializer_list<const char*> routes) {
  for (const char* route : routes)
    app::service<app::AppRouter>().registerRoute(
        QString::fromLatin1(route),
        [](const QVariantMap& arguments, const app::RouterState&) { return arguments; });
}

// The message lines of logs.txt, in order.
inline QStringList prodLines() {
  const QString path =
      QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath("logs.txt");
  QStringList out;
  for (const QString& line : testsupport::readText(path).split(QLatin1Char('\n')))
    if (line.startsWith(QStringLiteral("│ 🐛 "))) out << line.mid(5);
  return out;
}

inline void resetShellWorld() {
  app::ServiceLocator::instance().reset();
  // The log's disk work runs inline.
  app::ServiceLocator::instance().registerSingleton<app::LogFlushRunner>(
      std::make_shared<app::InlineLogFlush>());
  platform::Settings::instance().reset();
  app::VirtualClock::drainEvents();
}

// A context object for `navigate` and the services.
class Context : public QObject {};

class ShellWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAll();
    app::subscribeProductionLog();  // the categories' info lines reach logs.txt
    platform::Settings::instance().set(QStringLiteral("keychain.backend"), "file");
    registerShellFolders();
    auto links = std::make_unique<platform::ScriptedAppLinks>();
    appLinks = links.get();
    platform::setAppLinks(std::move(links));
    testsupport::recordDesktopUrls(openedUrls);
  }
  void TearDown() override {
    harness.reset();
    resetAll();
    platform::setAppLinks(nullptr);
  }

  static void resetAll() { resetShellWorld(); }
  // Production lines go to logs.txt in the test's application-support folder.
  static void startProdLog() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dir);
    app::service<app::ProdLog>().createLoggers(dir);
  }
  // Loads a view in a fresh harness.
  QQuickItem* load(const QString& url, const QVariantMap& properties = {}) {
    harness = std::make_unique<testsupport::QmlHarness>();
    QQuickItem* item = harness->load(QUrl(url), properties);
    EXPECT_NE(item, nullptr) << harness->warningText().toStdString();
    return item;
  }
  // Loads the root view with the shell's screens; the start-up screen passes straight on to the
  // first screen (its own sequence has its own tests).
  QQuickItem* loadRoot() {
    app::ServiceLocator& locator = app::ServiceLocator::instance();
    app::registerScreens(locator);
    if (!locator.isRegistered<app::splash::Sequence>())
      locator.registerSingleton<app::splash::Sequence>(std::make_shared<app::splash::PassOn>());
    return load(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"));
  }
  // Lets queued work and due timers run.
  void settle(app::Milliseconds by = app::Milliseconds(0)) {
    clock->advance(by);
    app::VirtualClock::drainEvents();
  }

  // The item of the current top dialog, or of the shown page.
  QQuickItem* find(const QString& objectName) const {
    return harness ? harness->item(objectName) : nullptr;
  }
  // A visible item of that name in the view tree (pages below the top one are hidden).
  QQuickItem* shown(const QString& objectName) const {
    return harness ? harness->shown(objectName) : nullptr;
  }
  QString textOf(const QString& objectName) const {
    QQuickItem* item = shown(objectName);
    return item ? item->property("text").toString() : QString();
  }
  bool clickShown(const QString& objectName) {
    harness->capture();  // lays the views out as a frame would
    QQuickItem* item = shown(objectName);
    if (!item) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    app::VirtualClock::drainEvents();
    return true;
  }

  app::AppRouter& router() { return app::service<app::AppRouter>(); }
  app::Navigator& rootNav() { return *router().rootNavigator(); }
  app::Navigator& shellNav() { return *router().shellNavigator(); }
  QStringList shellNames() {
    QStringList out;
    for (auto* e : shellNav().entries()) out << e->name();
    return out;
  }
  int dialogCount() {
    int n = 0;
    for (auto* e : rootNav().entries())
      if (e->isDialog()) ++n;
    return n;
  }
  app::RouteEntry* topDialog() {
    auto* top = rootNav().top();
    return top && top->isDialog() ? top : nullptr;
  }

  app::ScopedVirtualClock clock;
  std::unique_ptr<testsupport::QmlHarness> harness;
  platform::ScriptedAppLinks* appLinks = nullptr;
  QStringList openedUrls;
  Context context;
};

}  // namespace shelltest

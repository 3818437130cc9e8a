#pragma once
// A world for the start-up screen and the host dialogs: the connection world (virtual time,
// the scripted tunnel bridge, the connection service, the development backend on request), the
// shell with its screens and the root view in an offscreen harness, an injected connectivity
// source, and logs.txt in the test's application-support folder.

#include "../../connection/connection_world.h"

#include "app/backend/translations.h"
#include "app/core/notifications.h"
#include "app/core/prod_log.h"
#include "app/screens/screens.h"
#include "app/screens/splash_screen.h"
#include "app/shell/dialogs.h"
#include "app/shell/host_refresh.h"
#include "app/shell/local_notifications.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "platform/applinks/app_links.h"

#include "app/core/service_locator.h"
#include "qml_harness.h"

#include <QTemporaryDir>

namespace firstscreentest {

using backendtest::q;

// The connectivity the platform reports, settable by the test.
class ScriptedConnectivity : public app::ConnectivitySource {
 public:
  QString state = QStringLiteral("ethernet");
  int checks = 0;
  QCoro::Task<QString> check() override {
    ++checks;
    const QString now = state;  // co_return of a member would move it
    co_return now;
  }
};

// A user state with a remembered role set (a stored record without server data).
class RememberedUser : public app::UserModel {
 public:
  QStringList roles;
  QStringList rememberedRoles() const override { return roles; }
};

class FirstScreenWorld : public connectiontest::ConnectionWorld {
 protected:
  void SetUp() override {
    ConnectionWorld::SetUp();
    auto source = std::make_unique<ScriptedConnectivity>();
    connectivity = source.get();
    app::ServiceLocator::instance().registerSingleton<app::ConnectivitySource>(std::move(source));
    // No packet-tunnel extension in the plug-ins folder: the tunnel runs through the helper.
    platform::Settings::instance().set(QStringLiteral("host.plugins_dir"),
                                       plugins.path().toStdString());
    platform::Settings::instance().set(QStringLiteral("device.machine_id_file"),
                                       plugins.filePath("machine-id").toStdString());
    app::ServiceLocator& locator = app::ServiceLocator::instance();
    app::registerShell(locator);
    app::registerScreens(locator);
    platform::setAppLinks(std::make_unique<platform::ScriptedAppLinks>());
    QDir().mkpath(appDataDir());
    app::service<app::ProdLog>().createLoggers(appDataDir());
  }
  void TearDown() override {
    harness.reset();
    platform::setAppLinks(nullptr);
    ConnectionWorld::TearDown();
  }

  // The root view with the start-up screen; its sequence starts after the first frame.
  void start() {
    harness = std::make_unique<testsupport::QmlHarness>();
    ASSERT_NE(harness->load(QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/AppRoot.qml"))), nullptr)
        << harness->warningText().toStdString();
  }
  app::AppRouter& router() { return app::service<app::AppRouter>(); }
  bool atHome() { return router().isInitialized() && router().currentPath() == QLatin1String("/"); }
  // The content URL of the top dialog, empty without one.
  QString topDialog() {
    app::RouteEntry* top = router().rootNavigator()->top();
    return top && top->isDialog() ? top->pageUrl().toString() : QString();
  }
  QVariantMap topDialogProperties() {
    app::RouteEntry* top = router().rootNavigator()->top();
    return top && top->isDialog() ? top->pageProperties() : QVariantMap();
  }
  bool prefHas(const QString& key) { return prefs->containsKey(key); }
  void agreePolicy() { run(prefs->setBool(QStringLiteral("privacyPolicyAgreed"), true)); }
  // The index of the first production line starting with `prefix` at or after `from`; -1.
  int lineIndex(const QStringList& all, const QString& prefix, int from = 0) {
    for (int i = from; i < all.size(); ++i)
      if (all[i].startsWith(prefix)) return i;
    return -1;
  }
  void flushLog() { runDone(app::service<app::ProdLog>().sink()->awaitFlush()); }

  QTemporaryDir plugins;
  ScriptedConnectivity* connectivity = nullptr;
  std::unique_ptr<testsupport::QmlHarness> harness;
};

}  // namespace firstscreentest

// The entry of the application library, run by the host's engine.

#include "app/account/account.h"
#include "app/account_centre/user_model.h"
#include "app/backend/backend_setup.h"
#include "app/connection/connection_setup.h"
#include "app/connection/node_wiring.h"
#include "app/plans/owned_plans.h"
#include "app/core/logging.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/window_manager.h"
#include "app/shell/screens/splash_stand_in.h"
#include "app/shell/shell.h"
#include "platform/config/settings.h"
#include "platform/embedding/engine_host.h"

#include <QElapsedTimer>
#include <QFile>
#include <QQmlEngine>
#include <QQuickWindow>

#include <cstdio>
#include <unistd.h>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_AccountCentre();
extern void qml_register_types_Plenvik_Plans();

namespace {

// Milliseconds since the process started, from the kernel's record of its start time.
double processAgeMs() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  QFile uptime(QStringLiteral("/proc/uptime"));
  if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly)) return -1;
  const QByteArray s = stat.readAll();
  const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 20) return -1;
  const double startTicks = fields[19].toDouble();
  const double up = uptime.readAll().split(' ').value(0).toDouble();
  return (up - startTicks / static_cast<double>(sysconf(_SC_CLK_TCK))) * 1000.0;
}

// For the start-up benchmark: reports when the root view's first frame was shown.
void reportFirstFrameWhenAsked(QQuickWindow* window) {
  if (qEnvironmentVariableIsEmpty("PLENVIK_REPORT_FIRST_FRAME")) return;
  app::startupHooks().onRootShown = [window] {
    auto* once = new QObject(window);
    QObject::connect(window, &QQuickWindow::frameSwapped, once, [once] {
      std::fprintf(stderr, "first-frame-ms %.1f\n", processAgeMs());
      std::fflush(stderr);
      once->deleteLater();
    });
    window->update();
  };
}

}  // namespace

extern "C" Q_DECL_EXPORT int plenvik_app_main(platform::EngineHost* host) {
  if (!host || host->version != platform::EngineHost::kVersion || !host->engine || !host->window) {
    std::fprintf(stderr, "App: the host handed over an incompatible engine\n");
    return 1;
  }
  QString error;
  if (!platform::Settings::instance().loadFromArguments(host->arguments, &error)) {
    std::fprintf(stderr, "App: %s\n", qPrintable(error));
    return 1;
  }
  qml_register_types_Plenvik_Core();
  app::registerShell();
  app::registerShellScreens();
  app::registerAccount();
  app::registerConnection();
  qml_register_types_Plenvik_AccountCentre();
  app::registerAccountCentre();
  qml_register_types_Plenvik_Plans();
  app::registerPlans();
  host->engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  app::installBackendServices();
  app::installConnectionServices();
  app::installNodeWiring();
  app::Toolkit::instance().attach(host->engine, host->window, host->channels);
  app::WindowManager::instance().attach(host->window);
  reportFirstFrameWhenAsked(host->window);

  const app::MainOutcome outcome = app::appMain(host->arguments);
  return outcome.exitNow ? outcome.exitCode : platform::kAppRunning;
}

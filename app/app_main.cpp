// The entry of the application library, run by the host's engine.

#include <QCoreApplication>
#include "app/account/account.h"
#include "app/account_centre/user_model.h"
#include "app/backend/backend_setup.h"
#include "app/chat/chat.h"
#include "app/connection/connection_setup.h"
#include "app/content/content.h"
#include "app/core/core.h"
#include "app/core/json.h"
#include "app/core/notifications.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/session_trail.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/window_manager.h"
#include "app/diagnostics/diagnostics.h"
#include "app/plans/owned_plans.h"
#include "app/screens/screens.h"
#include "app/shell/background_entry.h"
#include "app/shell/host_refresh.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "platform/config/settings.h"
#include "platform/embedding/engine_host.h"
#include "platform/notifications/notifications.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <unistd.h>
#include <cstdio>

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

// Writes the time of the first frame after the start-up handed over the root view.
class FirstFrameReport final : public app::RootShownObserver {
 public:
  explicit FirstFrameReport(QQuickWindow* window) : window_(window) {}
  void rootShown() override {
    if (!window_) return;
    auto* once = new QObject(window_);
    QObject::connect(window_, &QQuickWindow::frameSwapped, once, [once] {
      std::fprintf(stderr, "first-frame-ms %.1f\n", processAgeMs());
      std::fflush(stderr);
      once->deleteLater();
    });
    window_->update();
  }

 private:
  QPointer<QQuickWindow> window_;
};

// For the start-up benchmark: reports when the root view's first frame was shown.
void reportFirstFrameWhenAsked(QQuickWindow* window) {
  if (qEnvironmentVariableIsEmpty("PLENVIK_REPORT_FIRST_FRAME")) return;
  app::ServiceLocator::instance().registerSingleton<app::RootShownObserver>(
      std::make_shared<FirstFrameReport>(window));
  // The first frame that shows the route "home" once the start-up screen has passed on.
  auto* watcher = new QObject(window);
  auto check = [window, watcher] {
    app::AppRouter& router = app::service<app::AppRouter>();
    if (!router.isInitialized() || router.currentPath() != QLatin1String("/")) return;
    QObject::disconnect(&router, nullptr, watcher, nullptr);
    QObject::connect(window, &QQuickWindow::frameSwapped, watcher, [watcher] {
      std::fprintf(stderr, "home-frame-ms %.1f\n", processAgeMs());
      std::fflush(stderr);
      watcher->deleteLater();
    });
    window->update();
  };
  QObject::connect(&app::service<app::AppRouter>(), &app::AppRouter::locationChanged, watcher,
                   check);
  QObject::connect(&app::service<app::AppRouter>(), &app::AppRouter::initializedChanged, watcher,
                   check);
}

// The platform's notification centre behind the local notifications.
void useDesktopNotifications() {
  app::ServiceLocator::instance().registerSingleton<app::LocalNotifications>(
      std::make_shared<app::DesktopLocalNotifications>(
          std::make_shared<platform::notifications::DesktopNotificationCenter>(
              QStringLiteral("Plenvik"))));
}

// Runs one background refresh of `kind` ("background" or "foreground") to its end in this
// process's event loop; 0 when it completed.
int runBackgroundInThisProcess(const QStringList& arguments, const QString& kind) {
  app::subscribeProductionLog();
  QString error;
  if (!platform::Settings::instance().loadFromArguments(arguments, &error)) {
    std::fprintf(stderr, "App: %s\n", qPrintable(error));
    return 1;
  }
  // A worker without views: the folders below the screens but the content and the diagnostics.
  app::ServiceLocator& locator = app::ServiceLocator::instance();
  app::registerCore(locator);
  app::registerBackend(locator);
  app::registerShell(locator);
  app::registerAccount(locator);
  app::registerConnection(locator);
  app::registerAccountCentre(locator);
  app::registerPlans(locator);
  app::registerChat(locator);
  useDesktopNotifications();
  // The same TLS trust as the application's own start-up.
  try {
    app::installTrustedRoot();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "App: %s\n", e.what());
  }
  int code = 1;
  bool done = false;
  auto run = [&]() -> QCoro::Task<> {
    try {
      if (kind == QLatin1String("background")) {
        app::BackgroundFetchTask task{QStringLiteral("com.plenvik424.mac.fetch"), false};
        co_await app::backgroundFetchHeadlessTask(task);
      } else {
        co_await app::runBackgroundRefresh(kind, false);
      }
      code = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "App: the background run failed: %s\n", e.what());
    }
    // The run's session trail ends clean, as the window's quit leaves it: an unclean one would
    // be taken for a crash at the next start.
    try {
      co_await app::service<app::SessionTrail>().markClean();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "App: the session trail could not be closed: %s\n", e.what());
    }
    // The log's last lines reach the file before the process ends.
    if (auto* sink = app::service<app::ProdLog>().sink()) co_await sink->awaitFlush();
    done = true;
    QCoreApplication::quit();
  };
  auto task = run();
  if (!done) QCoreApplication::exec();
  return code;
}

}  // namespace

// The background-fetch entry point: runs one background refresh in the calling process, which
// owns the application object; returns 0 when the run completed.
extern "C" Q_DECL_EXPORT int backgroundFetchHeadlessTask(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return runBackgroundInThisProcess(arguments, QStringLiteral("background"));
}

// The foreground-task entry point: the same with the kind "foreground".
extern "C" Q_DECL_EXPORT int foregroundTaskCallback(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return runBackgroundInThisProcess(arguments, QStringLiteral("foreground"));
}

// The push handler: records the pushed id of a message with a notification part (JSON
// {"data": {...}, "notification": {...}}) in this worker's preferences and asks for a
// configuration refresh; the worker's set-up must have run.
extern "C" Q_DECL_EXPORT void pushBackgroundHandler(const char* messageJson) {
  const Json message = app::parseJson(QByteArray(messageJson ? messageJson : "{}"));
  app::PushMessage push;
  if (message.is_object() && message.contains("data"))
    push.data = app::jsonToVariant(message["data"]).toMap();
  if (message.is_object() && message.contains("notification") &&
      message["notification"].is_object())
    push.notification = app::jsonToVariant(message["notification"]).toMap();
  app::runGuarded(app::pushBackgroundHandler(push));
}

extern "C" Q_DECL_EXPORT int plenvik_app_main(platform::EngineHost* host) {
  if (!host || host->version != platform::EngineHost::kVersion || !host->engine || !host->window) {
    std::fprintf(stderr, "App: the host handed over an incompatible engine\n");
    return 1;
  }
  app::subscribeProductionLog();
  QString error;
  if (!platform::Settings::instance().loadFromArguments(host->arguments, &error)) {
    std::fprintf(stderr, "App: %s\n", qPrintable(error));
    return 1;
  }
  // Every folder, in the order of their dependencies.
  app::ServiceLocator& locator = app::ServiceLocator::instance();
  app::registerCore(locator);
  app::registerBackend(locator);
  app::registerShell(locator);
  app::registerAccount(locator);
  app::registerConnection(locator);
  app::registerContent(locator);
  app::registerAccountCentre(locator);
  app::registerPlans(locator);
  app::registerChat(locator);
  app::registerDiagnostics(locator);
  app::registerScreens(locator);
  useDesktopNotifications();
  host->engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  app::service<app::Toolkit>().attach(host->engine, host->window, host->channels);
  app::service<app::WindowManager>().attach(host->window);
  reportFirstFrameWhenAsked(host->window);

  const app::MainOutcome outcome = app::appMain(host->arguments);
  return outcome.exitNow ? outcome.exitCode : platform::kAppRunning;
}

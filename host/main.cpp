// Plenvik: the application executable. It creates the window and the UI engine, registers the
// method channels, loads the application library and runs its entry, then runs the event loop.

#include "app_delegate.h"
#include "app_loader.h"
#include "automation.h"
#include "in_app_update.h"
#include "local_sockets.h"
#include "single_instance.h"
#include "vpn_plugin.h"

#include "platform/applinks/app_links.h"
#include "platform/channel/method_channel.h"
#include "platform/config/settings.h"
#include "platform/embedding/engine_host.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether Qt can reach a display: an explicit platform, an X display or a Wayland socket.
bool haveDisplay() {
  const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
  if (!platformName.isEmpty() && !platformName.startsWith("xcb") &&
      !platformName.startsWith("wayland"))
    return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Qt aborts the process when its X platform cannot connect, so the X display is tried first
// when Qt will use it: DISPLAY names it and no Wayland socket (or the platform "xcb") is
// chosen. Empty when it answers (or is not the one used); otherwise the display's name.
QByteArray unreachableXDisplay() {
  const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
  const bool x = platformName.startsWith("xcb") ||
                 (platformName.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
  const QByteArray display = qgetenv("DISPLAY");
  if (!x || display.isEmpty()) return {};
  xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  return failed ? display : QByteArray();
}

// The link the application was started with: the first argument that is a link of the
// application ("plenvik:/open/store?type=vip", or "https://…/open/…" on a host of its own).
QString appLinkArgument(const QStringList& arguments) {
  for (const QString& a : arguments) {
    if (a.startsWith(QLatin1Char('-'))) continue;
    if (host::isApplicationLink(a)) return a;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display only the uninstaller mode can run (it never shows a window): the engine
  // starts offscreen for it. An ordinary start is refused with one clear line.
  if (!haveDisplay()) {
    bool uninstallerMode = false;
    for (int i = 1; i < argc; ++i)
      uninstallerMode |= std::strcmp(argv[i], "--uninstallDriver") == 0;
    if (!uninstallerMode) {
      std::fprintf(stderr,
                   "Plenvik: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it on a "
                   "desktop, or use "
                   "scripts/run, which starts one under Xvfb\n");
      return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (const QByteArray display = unreachableXDisplay(); !display.isEmpty()) {
    std::fprintf(stderr,
                 "Plenvik: no display (the X display \"%s\" of DISPLAY does not answer); run it "
                 "on a desktop, or use scripts/run, which starts one under Xvfb\n",
                 display.constData());
    return 2;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("com.plenvik424.mac"));
  QApplication::setApplicationDisplayName(QStringLiteral("Plenvik"));
  QApplication::setQuitOnLastWindowClosed(false);

  QStringList arguments = QApplication::arguments();
  arguments.removeFirst();

  QString error;
  if (!platform::Settings::instance().loadFromArguments(arguments, &error)) {
    std::fprintf(stderr, "Plenvik: %s\n", qPrintable(error));
    return 1;
  }

  const bool uninstallerMode = arguments.contains(QStringLiteral("--uninstallDriver"));
  const QString link = appLinkArgument(arguments);
  // One Plenvik per user: a second launch hands its link to the first and ends.
  host::SingleInstance instance;
  if (!uninstallerMode && !instance.claim(link)) return 0;

  platform::ChannelRegistry channels;
  // The two bridges answer their channels before the application library runs.
  host::VPNPlugin::registerWithRegistrar(&channels);
  host::InAppUpdate::registerWithRegistrar(&channels);
  host::AppDelegate delegate(&host::VPNPlugin::shared());
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   [&delegate] { delegate.applicationWillTerminate(); });
  delegate.quitOnTerminationSignals();
  // The application library reads the start link and hears of every later one.
  platform::inProcessAppLinks().setLaunchLink(link.isEmpty() ? std::nullopt
                                                             : std::optional<QString>(link));
  QObject::connect(&instance, &host::SingleInstance::activated, &delegate,
                   [&delegate](const QString& later) {
                     delegate.applicationShouldHandleReopen(host::AppDelegate::hasVisibleWindows());
                     if (!later.isEmpty()) platform::inProcessAppLinks().deliver(later);
                   });

  QQmlEngine engine;
  QQuickWindow window;
  window.setTitle(QStringLiteral("Plenvik"));
  window.resize(420, 720);
  window.setColor(Qt::white);

  const host::LoadedApp app = host::loadAppLibrary(host::defaultAppLibraryPath());
  if (!app.ok()) {
    std::fprintf(stderr, "Plenvik: %s\n", qPrintable(app.error));
    return 1;
  }

  platform::EngineHost engineHost;
  engineHost.engine = &engine;
  engineHost.window = &window;
  engineHost.channels = &channels;
  engineHost.arguments = arguments;
  const int started = app.main(&engineHost);
  if (started != platform::kAppRunning) return started;
  // Tests drive the window through the automation socket; it is off unless configured.
  host::AutomationServer automation(&window);
  if (const QString socket = host::AutomationServer::configuredSocketPath();
      !socket.isEmpty() && !automation.listen(socket))
    std::fprintf(stderr, "Plenvik: the automation socket %s cannot listen\n", qPrintable(socket));
  return application.exec();
}

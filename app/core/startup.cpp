/*
 * Takes the process from its arguments to the root view and reports what fails on the way. The
 * entry point handles the command line and launches the start-up coroutine without waiting for it;
 * that coroutine sets up services, window, clipboard parameters and translations, then installs
 * the root view. It records a stage number as it goes, which two watchdog timers quote when the
 * start is slow or stuck. Errors of detached tasks meet in one handler, and steps that might hang
 * run under a time cap.
 */
#include "startup.h"

#include "analytics.h"
#include "app_config.h"
#include "async.h"
#include "errors.h"
#include "launch_parameters.h"
#include "locale_model.h"
#include "logging.h"
#include "notifications.h"
#include "prod_log.h"
#include "service_locator.h"
#include "service_setup.h"
#include "toolkit.h"
#include "tray.h"
#include "window_manager.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QLocale>

#include <charconv>

namespace app {

namespace {

constexpr auto kSlowStart = Milliseconds(10000);
constexpr auto kStartTimeout = Milliseconds(60000);
constexpr auto kWindowManagerCap = Milliseconds(3000);
constexpr auto kClipboardCap = Milliseconds(2000);
constexpr auto kTranslationsCap = Milliseconds(5000);
constexpr QSize kWindowSize(420, 720);

// The start-up's own state: its stage, the language the command line forced, the stall
// watchdog, and the owner of their timers. Held by the locator: a reset forgets it, and the
// timers go with their owner.
struct StartupState {
  double stage = 0.0;
  std::optional<QString> forcedLanguage;
  bool stallStarted = false;
  qint64 lastTickNs = 0;
  QObject timers;
};
StartupState& state() { return service<StartupState>(); }
QObject& timerContext() { return state().timers; }

// Stands in when no TrayParts is registered. Its keys must match those in initialTrayMenu; an
// unknown key does nothing.
class DefaultTrayListener final : public TrayListener {
 public:
  void onTrayMenuItemClick(const QString& key) override {
    if (key == QLatin1String("show"))
      service<WindowManager>().focus();
    else if (key == QLatin1String("hide"))
      service<WindowManager>().hide();
    else if (key == QLatin1String("quit"))
      QCoreApplication::quit();
  }
};

void logTrayError(const std::exception_ptr& error) {
  qCDebug(lcCore).noquote() << QStringLiteral("Tray error: ") + errorText(error);
}

QList<TrayMenuItem> initialTrayMenu() {
  return {{QStringLiteral("show"), QStringLiteral("Show")},
          {QStringLiteral("hide"), QStringLiteral("Hide")},
          {},
          {QStringLiteral("quit"), QStringLiteral("Quit")}};
}

// Started without being awaited, so it catches its own errors; no caller would see them.
QCoro::Task<> setTrayMenu() {
  try {
    const auto menu = initialTrayMenu();
    co_await tray().setContextMenu(menu);
  } catch (...) {
    logTrayError(std::current_exception());
  }
}

QCoro::Task<> updateTrayIcon() {
  try {
    const QString icon = QStringLiteral(":/qt/qml/Plenvik/Core/tray.png");
    co_await tray().setIcon(icon);
  } catch (...) {
    logTrayError(std::current_exception());
  }
}

QCoro::Task<> resizeWindow() {
  // Carried out of the handler because C++ does not allow co_await inside a catch block. The same
  // pattern returns in runStartup.
  std::exception_ptr error;
  try {
    co_await service<WindowManager>().setSize(kWindowSize);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const QString key = QStringLiteral("desktop_window_setup_failed");
    co_await reportAppError(key, error);
  }
}

QCoro::Task<> notificationsThenLaunchNotification() {
  co_await initNotifications(false);
  co_await handleLaunchNotification();
}

// Registered TrayParts replace the default icon update and listener. Tray errors are only logged,
// so a desktop without a working tray still gets its window.
void setUpWindowAndTray() {
  const auto trayParts = ServiceLocator::instance().find<TrayParts>();
  if (trayParts)
    trayParts->updateTrayIcon();
  else
    updateTrayIcon();
  setTrayMenu();
  if (!tray().isAvailable())
    qCWarning(lcCore) << "The desktop has no system tray: the tray menu is not shown";
  // A listener that is already set stays in place.
  if (!tray().hasListener()) {
    try {
      tray().setListener(trayParts ? trayParts->makeTrayListener()
                                   : std::make_unique<DefaultTrayListener>());
    } catch (...) {
      logTrayError(std::current_exception());
    }
  }
  resizeWindow();
  auto& wm = service<WindowManager>();
  // Equal minimum and maximum sizes keep the window at 420 by 720.
  wm.setMinimumSize(kWindowSize);
  wm.setMaximumSize(kWindowSize);
  wm.show();
}

// A failure is only logged here, whereas runStartup throws when the real root view cannot be set.
void showRoot(const QUrl& url, const QVariantMap& properties = {}) {
  QString error;
  if (!service<Toolkit>().setRootView(url, properties, &error))
    qCWarning(lcCore).noquote() << "Cannot show" << url.toString() << ":" << error;
}

}  // namespace

double startupStage() { return state().stage; }
void setStartupStage(double stage) { state().stage = stage; }

// Gives the shortest text that reads back as the same number, whatever the locale: 7.1 stays
// "7.1", and 9 becomes "9.0". Text with an exponent gets no suffix.
QString stageText(double stage) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, stage);
  QString text = QString::fromLatin1(buf, end - buf);
  if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
    text += QStringLiteral(".0");
  return text;
}

QString startupStageText() { return stageText(state().stage); }

std::optional<QString> forcedLanguage() { return state().forcedLanguage; }
void setForcedLanguage(std::optional<QString> language) {
  state().forcedLanguage = std::move(language);
}

// Compares whole parts of the name: "zh_CN" splits into "zh" and "CN" and matches.
bool systemLocaleIsChinese() {
  return QLocale::system().name().split(QLatin1Char('_')).contains(QStringLiteral("zh"));
}

// The outcome is the same whether or not the library loads or exports the function, so a missing
// driver is no error.
MainOutcome uninstallDriverAndExit() {
  QLibrary driver(AppConfigService::executableFolder() + QStringLiteral("app-op.dll"));
  if (driver.load()) {
    using Uninstall = int (*)();
    if (auto fn = reinterpret_cast<Uninstall>(driver.resolve("op_uninstall_driver"))) fn();
    driver.unload();
  }
  return MainOutcome{true, 0};
}

CommandLine parseCommandLine(const QStringList& arguments) {
  CommandLine line;
  line.uninstallDriver = arguments.contains(QStringLiteral("--uninstallDriver"));
  // The first --lang= argument decides, even when its value is not accepted: "--lang=fr --lang=en"
  // forces no language.
  for (const QString& a : arguments) {
    if (!a.startsWith(QLatin1String("--lang="))) continue;
    // 7 is the length of "--lang=".
    const QString rest = a.mid(7);
    if (rest == QLatin1String("en") || rest == QLatin1String("zh_hans")) line.forcedLanguage = rest;
    break;
  }
  return line;
}

MainOutcome appMain(const QStringList& arguments) {
  const CommandLine line = parseCommandLine(arguments);
  if (line.uninstallDriver) return uninstallDriverAndExit();
  // Stored before the start-up is launched, so that code run by it already finds the forced
  // language.
  if (line.forcedLanguage) state().forcedLanguage = line.forcedLanguage;
  runGuarded(runStartup());
  return {};
}

namespace {
QCoro::Task<> guarded(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    handleZoneError(std::current_exception());
  }
}

// Owns the function for as long as its coroutine runs: a lambda coroutine reaches its captures
// through the lambda object, which must not go away first. It also catches what start() throws
// before it returns a task.
QCoro::Task<> guardedStart(std::function<QCoro::Task<>()> start) {
  try {
    co_await start();
  } catch (...) {
    handleZoneError(std::current_exception());
  }
}
}  // namespace

// The returned handle is dropped on purpose; a QCoro task starts at once and runs on without it.
void runGuarded(QCoro::Task<> task) { guarded(std::move(task)); }
void runGuarded(std::function<QCoro::Task<>()> start) { guardedStart(std::move(start)); }

// Network errors end as one info line. Everything else goes to the production log and, if
// analytics is registered, is sent as an event too.
void handleZoneError(std::exception_ptr error) {
  if (auto net = networkErrorMessage(error)) {
    qCInfo(lcCore).noquote() << QStringLiteral("net: ") + *net;
    return;
  }
  reportAppError(QStringLiteral("error_app_async"), error, QStringLiteral("error_app_async"));
}

// Takes its texts by value because callers may drop the task, as handleZoneError does. An empty
// event name means log only.
QCoro::Task<> reportAppError(QString key, QString error, QString event) {
  try {
    qCDebug(lcCore).noquote() << error;
    // For example "clipboard_get_failed: timed out after 2 s".
    const QString line = key + QStringLiteral(": ") + error;
    co_await writeProdLog(line);
    if (!event.isEmpty()) {
      if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
        analytics->logEvent(event, Json{{"reason", toStd(error)}});
    }
  } catch (...) {
    // Reporting never fails its caller.
  }
}

QCoro::Task<> reportAppError(QString key, std::exception_ptr error, QString event) {
  co_await reportAppError(std::move(key), errorText(error), std::move(event));
}

// Running out of time is not an error for the caller: it leaves a line such as "cap WI" and the
// caller goes on.
QCoro::Task<> withStepTimeout(QString label, QCoro::Task<> step, Milliseconds limit) {
  // Awaited into a variable: g++ 12 mishandles co_await inside a condition.
  const bool inTime = co_await awaitWithin(std::move(step), limit);
  if (!inTime) {
    const QString line = QStringLiteral("cap ") + label;
    co_await writeProdLog(line);
  }
}

// Only changes the view; the start-up continues behind it.
void onStartupSlow() {
  qCInfo(lcCore).noquote() << QStringLiteral("sp ") + startupStageText();
  showRoot(kStillStartingViewUrl);
}

// Shows the error view without cancelling the start-up, so a start that finishes later still puts
// up the root view.
void onStartupTimeout() {
  const QString message = QStringLiteral("startup timeout at step ") + startupStageText();
  qCInfo(lcCore).noquote() << QStringLiteral("sph ") + startupStageText();
  showStartupError(message);
}

void showStartupError(const QString& message) {
  showRoot(kStartupErrorScreenUrl, {{QStringLiteral("message"), message}});
}

void startUiStallWatchdog() {
  StartupState& s = state();
  if (s.stallStarted) return;
  s.stallStarted = true;
  // Seeded here so that the first tick measures from the start of the watchdog, not from zero.
  s.lastTickNs = clock().boottimeNs();
  repeating(Milliseconds(1000), &s.timers, onStallTick);
}

// The gap between two ticks on the boot clock: a suspend, which the monotonic clock does not
// count, shows as a resume.
void onStallTick() {
  const qint64 now = clock().boottimeNs();
  StartupState& s = state();
  // A gap of 3,500 ms is a stall of 2,500 and is logged; one of 2,999 leaves 1,999 and is ignored.
  // From a stall of 300,000 ms on, it is logged as a resume.
  const qint64 gapMs = (now - s.lastTickNs) / 1000000;
  // Updated before the early return, so each gap runs from the tick just before.
  s.lastTickNs = now;
  const qint64 stallMs = gapMs - 1000;
  if (stallMs < 2000) return;
  if (stallMs < 300000)
    qCInfo(lcCore).noquote() << QStringLiteral("ustall %1").arg(stallMs);
  else
    qCInfo(lcCore).noquote() << QStringLiteral("uresume %1").arg(stallMs);
}

QCoro::Task<> runStartup() {
  QPointer<ClockTimer> slow = singleShot(kSlowStart, &timerContext(), onStartupSlow);
  QPointer<ClockTimer> timeout = singleShot(kStartTimeout, &timerContext(), onStartupTimeout);
  auto cancelWatchdogs = [&] {
    if (slow) slow->stop();
    if (timeout) timeout->stop();
  };
  bool rootShown = false;
  std::exception_ptr failure;
  try {
    // Checked first, since without the engine no view can be set.
    if (!service<Toolkit>().isAttached()) throw AppError("the UI engine is not bound");
    startUiStallWatchdog();
    setStartupStage(1.0);

    co_await setUpLoggingAndServices();
    QString line = QStringLiteral("Ssc");
    co_await writeProdLog(line);

    const QString windowStep = QStringLiteral("WI");
    QCoro::Task<> windowInit = service<WindowManager>().ensureInitialized();
    // When the cap is hit the start goes on, and stage 9.5 is set all the same.
    co_await withStepTimeout(windowStep, std::move(windowInit), kWindowManagerCap);
    setStartupStage(9.5);
    line = QStringLiteral("WI");
    co_await writeProdLog(line);

    // Started here but awaited only near the end, so loading overlaps with the clipboard and
    // window steps. Its 5-second cap counts from that later wait.
    QCoro::Task<> translations = service<LocaleModel>().ready();
    setStartupStage(10.0);

    // Three outcomes: done, timed out (false and no error) or failed (an error is kept). The last
    // two are reported and lead to stage 16.0, and the start continues.
    bool clipboardDone = false;
    std::exception_ptr clipboardError;
    try {
      QCoro::Task<> clipboardRead = readClipboardLaunchParameters();
      clipboardDone = co_await awaitWithin(std::move(clipboardRead), kClipboardCap);
    } catch (...) {
      clipboardError = std::current_exception();
    }
    if (clipboardDone) {
      line = QStringLiteral("GCdic");
      co_await writeProdLog(line);
      setStartupStage(15.0);
    } else {
      const QString key = QStringLiteral("clipboard_get_failed");
      const QString reason =
          clipboardError ? errorText(clipboardError) : QStringLiteral("timed out after 2 s");
      co_await reportAppError(key, reason);
      setStartupStage(16.0);
    }

    line = QStringLiteral("Brc");
    co_await writeProdLog(line);
    setStartupStage(23.0);
    qCDebug(lcCore).noquote() << QStringLiteral("Service set up");

    auto& config = service<AppConfigService>();
    if (config.launchParameters.contains(QStringLiteral("source")))
      config.setSource(config.launchParameters.value(QStringLiteral("source")));

    // Not awaited, so slow notifications do not delay the window; their errors reach
    // handleZoneError.
    runGuarded(notificationsThenLaunchNotification());

    std::exception_ptr windowError;
    // A window or tray failure is reported but does not end the start-up.
    try {
      setUpWindowAndTray();
    } catch (...) {
      windowError = std::current_exception();
    }
    if (windowError) {
      const QString key = QStringLiteral("desktop_window_setup_failed");
      co_await reportAppError(key, windowError);
    }
    qCDebug(lcCore).noquote() << QStringLiteral("Window set up");

    const QString l10nStep = QStringLiteral("l10n");
    co_await withStepTimeout(l10nStep, std::move(translations), kTranslationsCap);
    line = QStringLiteral("Str()");
    co_await writeProdLog(line);
    setStartupStage(31.0);

    // Stopped before the root view is set, or a late watchdog could replace it with its own view.
    cancelWatchdogs();
    rootShown = true;
    QString error;
    const auto root = ServiceLocator::instance().find<AppRootView>();
    if (!service<Toolkit>().setRootView(root ? root->appRootUrl() : kPlaceholderRootUrl, {},
                                        &error))
      throw AppError(error);
    setStartupStage(32.0);
    line = QStringLiteral("r()e");
    co_await writeProdLog(line);
    if (auto observer = ServiceLocator::instance().find<RootShownObserver>()) observer->rootShown();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Needed again for failures that came before the stop above; otherwise the timeout would later
  // overwrite the message shown here.
  cancelWatchdogs();
  const QString key = QStringLiteral("error_app_init");
  co_await reportAppError(key, failure, key);
  if (!rootShown) showStartupError(errorText(failure));
}

}  // namespace app

#pragma once
// The entry of the application library and its ordered start-up under watchdogs.

#include "clock.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class TrayListener;

// The process-wide start-up stage, 1.0 to 34.0.
double startupStage();
void setStartupStage(double stage);
// The shortest decimal form with at least one fractional digit (1.0, 9.5, 28.1).
QString stageText(double stage);
QString startupStageText();

// The language forced from the command line ("en" or "zh_hans"), if any.
std::optional<QString> forcedLanguage();
void setForcedLanguage(std::optional<QString> language);

// What the upper folders give the start-up, each registered in the locator by its folder;
// without one the core's own stands in.
// The root view handed over at the end of the start-up (the shell's AppRoot.qml); without one
// the core's placeholder.
class AppRootView {
 public:
  virtual ~AppRootView() = default;
  virtual QUrl appRootUrl() const = 0;
};
inline const QUrl kPlaceholderRootUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Core/PlaceholderRoot.qml")};
// The tray of the window set-up (the screens' tray menu): its event listener and its icon (the
// install source's); without one the core's listener and icon.
class TrayParts {
 public:
  virtual ~TrayParts() = default;
  virtual std::unique_ptr<TrayListener> makeTrayListener() = 0;
  virtual void updateTrayIcon() = 0;
};
// Told once the start-up has handed over the root view (benchmarks and tests watch it).
class RootShownObserver {
 public:
  virtual ~RootShownObserver() = default;
  virtual void rootShown() = 0;
};

// The still-starting view, the start-up error view and the views they use.
inline const QUrl kStillStartingViewUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Core/StillStartingView.qml")};
inline const QUrl kStartupErrorScreenUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Core/StartupErrorScreen.qml")};

// What the command line asks for: the uninstaller mode, and the language forced by the first
// "--lang=" argument when its value is "en" or "zh_hans".
struct CommandLine {
  bool uninstallDriver = false;
  std::optional<QString> forcedLanguage;
};
CommandLine parseCommandLine(const QStringList& arguments);

// main(arguments) of the library: handles the command line and starts runStartup inside the
// guarded zone. Returns at once; `exitNow` is set when the process must end (uninstaller
// mode) with the given code.
struct MainOutcome {
  bool exitNow = false;
  int exitCode = 0;
};
MainOutcome appMain(const QStringList& arguments);

// Tries the native driver uninstaller (only a Windows installation has it) and asks for exit 0.
MainOutcome uninstallDriverAndExit();

QCoro::Task<> runStartup();

// The step's completion within `limit`; on time-out writes "cap " + label and completes.
QCoro::Task<> withStepTimeout(QString label, QCoro::Task<> step, Milliseconds limit);

void onStartupSlow();
void onStartupTimeout();
void showStartupError(const QString& message);

void startUiStallWatchdog();
void onStallTick();

void handleZoneError(std::exception_ptr error);
QCoro::Task<> reportAppError(QString key, QString error, QString event = {});
QCoro::Task<> reportAppError(QString key, std::exception_ptr error, QString event = {});

// Starts a coroutine inside the guarded zone: its uncaught failure goes to handleZoneError.
void runGuarded(QCoro::Task<> task);
void runGuarded(std::function<QCoro::Task<>()> start);
// The same for a task whose value nobody waits for.
template <typename T>
void runGuarded(QCoro::Task<T> task) {
  runGuarded([](QCoro::Task<T> running) -> QCoro::Task<> {
    co_await std::move(running);
  }(std::move(task)));
}

// True when the system locale name, split at "_", has "zh" among its parts.
bool systemLocaleIsChinese();

}  // namespace app

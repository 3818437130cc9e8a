#pragma once
// The tray's context menu and tooltip (a status line, Show, Hide while the window is visible,
// Quit), the reactions to clicks on the tray icon and its entries, and the quit sequence:
// disconnect, storage flush and clean session trail within their caps, then the window goes
// and the application ends; a 30-second fallback ends it whatever hangs.

#include "app/core/tray.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

namespace app {

class ServiceLocator;

class TrayMenu final : public TrayListener {
 public:
  static constexpr std::chrono::seconds kQuitFallback{30};
  static constexpr std::chrono::seconds kFlushCap{3};
  static constexpr std::chrono::seconds kTrailCap{2};

  // Rebuilds the menu and the tooltip from the current state (nothing without a root view).
  QCoro::Task<> refresh();
  // The status line: disconnected, or connected (validating / unverified) with the region.
  QString statusText() const;
  // The menu handed over last.
  const QList<TrayMenuItem>& lastMenu() const { return lastMenu_; }

  QCoro::Task<> showMainWindow();
  QCoro::Task<> hideMainWindow();
  // The quit sequence; the process ends through `endApplication` (at most after 30 s).
  QCoro::Task<> quitApplication();
  bool quitting() const { return quitting_; }

  void onTrayMenuItemClick(const QString& key) override;
  void onTrayIconMouseDown() override;

 private:
  // Follows the connection service once it is there: a change of the tunnel's up state or its
  // internet state refreshes the tray's icon and menu.
  void watchConnection();

  QList<TrayMenuItem> lastMenu_;
  bool quitting_ = false;
  QPointer<QObject> watched_;
  bool upSeen_ = false;
  int internetSeen_ = 0;
};

// The quit sequence's last two steps; the class itself does them, a test registers its own
// in the locator to record them.
class QuitSteps {
 public:
  virtual ~QuitSteps() = default;
  // Ends the application: the host's quit, whose termination handler stops the tunnel back end
  // and tells the helper.
  virtual void endApplication(int exitCode);
  // The storage flush of the quit sequence (the production log's write-behind buffer).
  virtual QCoro::Task<> flushStorage();
};

// Writes "Tray error: " and the error to the debug log.
void logTrayError(const QString& error);

// The tray icon and menu after a branding or connection change (neither waited for).
void refreshTrayBranding();
// The source's application icon, with the check mark while the tunnel is up and verified.
QCoro::Task<> updateTrayIcon();
QString trayIconTemplate();

// Registers the tray menu as the tray's listener for the start-up.
void installTrayMenu(ServiceLocator& locator);

}  // namespace app

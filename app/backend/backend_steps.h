#pragma once
// The steps of the backend's work that folders above it own: the configuration apply, the
// translation download and the host choice call them. Each class is the part of one upper
// folder, which registers its implementation in the locator (register<Folder>); where none is
// registered, or the implementation leaves a step out, the step does what the class itself does:
// nothing, or the backend's own way where it has one.

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// app/shell: the menus, the root view, the host refresh, the translation download and the
// notification service.
class ShellSteps {
 public:
  virtual ~ShellSteps() = default;
  // Apply step 18: AppMenus.loadFromConfig.
  virtual void loadMenus() {}
  // Apply step 20 runs only while the root screen context exists (and a host is resolved); the
  // hub report sends the user's token only then.
  virtual bool hasRootContext() const { return false; }
  // A root screen context is on screen: the translation download's preloads and its handling of
  // a rejected session run only then.
  virtual bool hasScreen() const { return false; }
  // Apply step 20: the translation download of the language, not waited for.
  virtual void refreshTranslations(QString language, std::optional<Milliseconds> timeout) {
    Q_UNUSED(language);
    Q_UNUSED(timeout);
  }
  // Apply step 22: the stored notifications scheduled again (awaited when the apply is asked to).
  virtual QCoro::Task<> scheduleStoredNotifications() { co_return; }
  // The configuration refresh timer, restarted when the interval changes; the backend's own
  // 60-second timer (BackendRemoteConfig::startConfigRefreshTimer) unless the notification
  // service owns it.
  virtual void startConfigRefreshTimer();
  // The silent host refresh that the host choice's retry timer runs; a host resolution without
  // reload unless the shell's host refresh is there.
  virtual QCoro::Task<> silentHostRefresh();
};

// app/connection: the split settings, the node state and the rule sets.
class ConnectionSteps {
 public:
  virtual ~ConnectionSteps() = default;
  virtual void applySplitSettings() {}       // apply step 6: split flags from routingModes
  virtual void refreshMaskedNames() {}       // step 7: the region masking changed
  virtual void syncRuleSetsWithRemote() {}   // step 14
  virtual void applyConnectionSettings() {}  // step 15: ConnectionService.applyRemoteSettings
  // Step 20: the region names in the language, not waited for.
  virtual void loadRegions(QString language, std::optional<Milliseconds> timeout) {
    Q_UNUSED(language);
    Q_UNUSED(timeout);
  }
};

// app/content: in-app messages, ads, feature tours and images.
class ContentSteps {
 public:
  virtual ~ContentSteps() = default;
  // Apply step 20, each started and not waited for; loadAds is true when the ads changed.
  virtual void loadInAppMessages() {}
  virtual QCoro::Task<bool> loadAds(QString language, std::optional<Milliseconds> timeout) {
    Q_UNUSED(language);
    Q_UNUSED(timeout);
    co_return false;
  }
  virtual void loadFeatureTours(QString language, std::optional<Milliseconds> timeout) {
    Q_UNUSED(language);
    Q_UNUSED(timeout);
  }
  // Apply step 22.
  virtual void clearFailedAdUnits() {}
  // The ad catalogue's failed network ad units ("failed_admob_ids" of the hub report), an
  // object; empty for none.
  virtual Json failedAdUnits() const { return Json::object(); }
  // Loads one image into the image cache (failures ignored).
  virtual void preloadImage(QString url) { Q_UNUSED(url); }
};

// The user state's handling of a rejected session ("invalid token", "invalid user") in the
// backend's content and translation loads, while a screen is shown; without one the error
// goes to the caller's handler.
class SessionRejectionHandler {
 public:
  virtual ~SessionRejectionHandler() = default;
  virtual void handleSessionRejected(std::exception_ptr error,
                                     std::function<void(std::exception_ptr)> onError) = 0;
};

// The tray menu's texts in the current language after a translation download.
class TrayTexts {
 public:
  virtual ~TrayTexts() = default;
  virtual void refreshTray() = 0;
};

// The parental lock's availability after a configuration apply (step 16,
// ParentalLockService.refreshAvailability), by the folder that offers the lock.
class ParentalLockAvailability {
 public:
  virtual ~ParentalLockAvailability() = default;
  virtual void refreshAvailability() = 0;
};

// The remote-log start with the changed "macosToken"; nothing registers one on this platform,
// where the remote log does not start.
class RemoteLogStarter {
 public:
  virtual ~RemoteLogStarter() = default;
  virtual void startRemoteLog(std::optional<QString> token) = 0;
};

// The registered part of a folder, else the class itself (whose steps do nothing or the
// backend's own way).
std::shared_ptr<ShellSteps> shellSteps();
std::shared_ptr<ConnectionSteps> connectionSteps();
std::shared_ptr<ContentSteps> contentSteps();

}  // namespace app

#pragma once
// The remote configuration: the backend's flat map of remote keys (kept as texts), the
// application-update record and the server's "last_modified" stamps. BackendRemoteConfig
// fetches it, keeps a copy per language, stores the last one as the secure value
// "serverConfig" and applies it key by key into the values of RemoteConfig (app/core) and
// the host state; the steps owned by upper folders run through the parts they register
// (backend_steps.h).
//
// Reading: service<RemoteConfig>().keyMap / value(key, fallback) / perLanguageConfig and the
// applied values (app/core/app_config.h); isRemoteFlagOn for remote flag objects.

#include "app/core/app_config.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/service_locator.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct RefreshOptions {
  std::optional<QString> base;
  std::optional<Milliseconds> maxAge;
  bool useServerStamp = false;
  std::optional<bool> fallbackToStored;
  bool reapplyCached = false;
  bool awaitNotifications = false;
  QString state;
  std::optional<Milliseconds> timeout;
};

struct ApplyOptions {
  std::optional<QString> language;
  bool awaitNotifications = false;
  std::optional<Milliseconds> timeout;
};

// The end of a refresh: the failure of fetching or applying, or none.
struct RefreshOutcome {
  std::exception_ptr failure;
  bool failed() const { return failure != nullptr; }
};

class BackendRemoteConfig {
 public:
  // Fetches and applies when due; never fails itself.
  static QCoro::Task<RefreshOutcome> refresh(RefreshOptions options = {});
  // The configuration object, or a thrown failure (with the stored fallback when allowed).
  static QCoro::Task<Json> fetch(QString base, std::optional<bool> fallbackToStored, QString state,
                                 std::optional<Milliseconds> timeout, QString token);
  // Applies an object key by key; awaits the notification scheduling when asked to.
  static QCoro::Task<> apply(Json object, ApplyOptions options = {});
  // Rebuilds the key map from "config" (or the legacy "const"."kv"), values as texts with "\n"
  // read as a line break and "&nbsp;" as a blank; "currentLang" set to the language.
  static void setKeyMap(const Json& object, const std::optional<QString>& language = std::nullopt);

  // Steps of the apply, also usable alone.
  static void applyRemoteLogSettings();
  static void saveHubLists();
  static void applySessionTimeout();
  static void applyUpdateInterval();
  // The 60-second schedule: each tick refreshes once the configuration is older than the
  // interval.
  static void startConfigRefreshTimer();
  static void stopConfigRefreshTimer();
  static bool configRefreshTimerActive();
};

// Whether the remote flag object under `key` is on for this application (channel, bundle
// identifier and version rules).
bool isRemoteFlagOn(const QString& key);
// A "|"-separated list of version rules under `field` of a flag object accepts this version.
bool matchesVersionRule(const QString& field, const Json& flag);
// "*" any run of characters, "?" one character, everything else itself; the whole text.
bool wildcardMatches(const QString& pattern, const QString& text);
// A numeric remote setting: its text as a decimal number, the default when it is none or no
// number; never below 0.
double remoteNumber(const QString& key, double fallback);

}  // namespace app

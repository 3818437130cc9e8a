#pragma once
// The values that identify this installation and this build, read nearly everywhere:
// AppConfigService (brand word, channel, install source, launch parameters, platform flags)
// and RemoteConfig (the remote configuration's maps, the asset path cache, the current
// language and the package facts). Each value is computed on its first read and kept for the
// process; the owners named beside them assign new values.

#include "json.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

namespace app {

class AppConfigService {
 public:
  static AppConfigService& instance();

  // The brand word: preference "app", else "plenvik" (a stored empty text stays empty).
  // Reassigned by the start-up, the reload after a host refresh and the diagnostics switch.
  QString brand();
  void setBrand(const QString& brand) { brand_ = brand; }
  // The distribution channel: preference "resetChannel", else "plenvik".
  QString channel();
  void setChannel(const QString& channel) { channel_ = channel; }
  // The install source: preference "resetSource", else "plenvik"; a launch parameter
  // "source" replaces it at start-up.
  QString source();
  void setSource(const QString& source) { source_ = source; }

  // The operating system's version text as the platform reports it.
  QString osVersion();
  // The folder of the running executable, followed by "/".
  static QString executableFolder();
  // True when the store-build table gives the running bundle identifier a store flavour
  // equal to the channel.
  bool isStoreBuild();
  static constexpr bool isDesktop = true;
  static constexpr bool isMobile = false;

  // Launch parameters read from the clipboard at start-up.
  QMap<QString, QString> launchParameters;
  // This device's identifier, once the start-up has made or read it (empty before).
  QString deviceId;

  // Forgets every computed value (tests, and a fresh worker).
  void reset();

 private:
  QString fromPreference(std::optional<QString>& cache, const QString& key);
  std::optional<QString> brand_, channel_, source_, osVersion_;
};

// The keychain account of the secure store: the brand word followed by "_app_config_service".
QString appConfigAccountName();

// True when the value's text, lower-cased and not trimmed, is "true", "1", "on" or "yes";
// false for none.
bool isTruthy(const QVariant& value);
bool isTruthy(const Json& value);
bool isTruthy(const std::optional<QString>& value);

class RemoteConfig {
 public:
  static RemoteConfig& instance();

  // The remote configuration as last applied (key to text), and its per-language copies.
  QHash<QString, QString> keyMap;
  QHash<QString, Json> perLanguageConfig;
  // The brand asset resolver's answers: filled template to path, or none when nothing exists.
  QHash<QString, std::optional<QString>> assetPathCache;
  // The current language; LocaleModel keeps it equal to its own.
  QString language = QStringLiteral("en");

  // The package facts of the running application.
  QString version() const;
  QString build() const;
  QString bundleId() const;

  void reset();
};

}  // namespace app

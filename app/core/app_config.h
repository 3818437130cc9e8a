#pragma once
// The values that identify this installation and this build, read nearly everywhere:
// AppConfigService (brand word, channel, install source, launch parameters, platform flags)
// and RemoteConfig (the remote configuration's maps, the asset path cache, the current
// language and the package facts). Each value is computed on its first read and kept for the
// process; the owners named beside them assign new values.

#include "json.h"

#include "pref.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class AppConfigService {
 public:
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

  // The device context, set by initialize() (device_context.cpp): the raw device facts, the
  // machine's system GUID (empty when the platform gives none), the computer name, the brand
  // ("apple"), the model identifier and its marketing name, and whether the first view's
  // shortest side is at least 600 logical pixels.
  QVariantMap deviceData;
  QString systemGuid;
  QString deviceName;
  QString deviceBrand;
  QString deviceModel;
  QString modelName;
  bool isLargeScreen = false;
  // The device-context step of the start-up and of the background runs: reads the stored
  // device id (secure value "deviceID") or makes one and stores it, reads the device facts and
  // sets the base analytics parameters.
  static QCoro::Task<> initialize();

  // Host lists of the backend access. The saved lists are what the secure values "hostList"
  // and "needleList" hold; the known hubs and needle URLs start as copies of them at their
  // first read and are what the host choice works with.
  QStringList savedHostList;
  QStringList savedNeedleList;
  QStringList& knownHubHosts();
  QStringList& needleUrls();
  // The last probe of every host ever probed, in the order of each host's first probe.
  struct ProbeRecord {
    QDateTime start;
    qint64 duration = 0;  // milliseconds from start to the answer; 0 until then
    int status = 0;       // 0 pending, 1 answered, -1 failed
    QString protocol;     // "zelt" or "http"
    quint64 probe = 0;    // which probe made the record (a newer probe replaces it)
  };
  std::vector<std::pair<QString, ProbeRecord>> probeResults;
  ProbeRecord* probeRecord(const QString& host);
  // The start of the last host resolution that was not throttled; the time of its first read.
  QDateTime& lastResolution();

  // Forgets every computed value (tests, and a fresh worker).
  void reset();

 private:
  QString fromPreference(std::optional<QString>& cache, const Pref<QString>& declared);
  std::optional<QString> brand_, channel_, source_, osVersion_;
  std::optional<QStringList> knownHubHosts_, needleUrls_;
  std::optional<QDateTime> lastResolution_;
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
  // The remote configuration as last applied (key to text), and its per-language copies.
  QHash<QString, QString> keyMap;
  QHash<QString, Json> perLanguageConfig;
  // The brand asset resolver's answers: filled template to path, or none when nothing exists.
  QHash<QString, std::optional<QString>> assetPathCache;
  // The current language; LocaleModel keeps it equal to its own.
  QString language = QStringLiteral("en");

  // The remote value of a key as last applied; the fallback when the key is absent.
  std::optional<QString> value(const QString& key) const;
  QString value(const QString& key, const QString& fallback) const;

  // What the configuration apply keeps besides the key map (the backend folder applies it):
  // the application-update record ("isUpdating" first), the routing-mode object, the popular
  // sites of split routing and the remote-log event flags.
  Json updateRecord = Json::object();
  Json routingModes = Json{{"split_app", false}, {"split_domain", "fixed"}};
  Json popularSites = Json::array();
  Json remoteLogFlags = Json::object();
  // Values parsed from their keys at every apply.
  QString apiVersion = QStringLiteral("3");  // "api_version", lower case
  bool appReviewSwitch = false;              // "app_review_switch", a remote flag
  bool regionMasking = false;                // "node_region_masking" for this channel
  QString anonymousStartPage;                // "anonymous_start_page" for this channel
  bool couponsEnabled = true;                // "enable_coupon"
  QString officialWebDomain;                 // "official_web_domain"
  QString wendleClientId;                    // "wendle_client_id"
  int popupDisplayLimit = 3;                 // "popup_display_limit"
  int scheduleFrequency = 0;                 // "config_update_interval" in minutes; 0 until set

  // The package facts of the running application.
  QString version() const;
  QString build() const;
  QString bundleId() const;

  void reset();
};

}  // namespace app

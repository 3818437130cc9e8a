/*
 * Answers which installation and build this is, from stored preferences, the platform, a settings
 * table and the package facts. Lazily computed values sit in optionals, so a first read fixes them
 * until a setter, an edit through a returned reference or a reset changes them. The truth tests
 * for the different value types share one word list.
 */
#include "app_config.h"

#include "core_settings.h"

#include "clock.h"
#include "package_info.h"
#include "preference_store.h"
#include "service_locator.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace app {

QString AppConfigService::fromPreference(std::optional<QString>& cache,
                                         const Pref<QString>& declared) {
  if (cache) return *cache;
  // Before the preference store is ready the default is given but not kept, so that the first
  // read after the load sees the stored value.
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return declared.fallback;
  std::optional<QString> stored;
  try {
    stored = prefs->find(declared);
  } catch (const PreferenceTypeError&) {
    // A stored value of the wrong type counts as absent, and the fallback is then cached like a
    // real value.
    stored.reset();
  }
  cache = stored.value_or(declared.fallback);
  return *cache;
}

QString AppConfigService::brand() { return fromPreference(brand_, pref::kBrand); }
QString AppConfigService::channel() { return fromPreference(channel_, pref::kResetChannel); }
QString AppConfigService::source() { return fromPreference(source_, pref::kResetSource); }

QString AppConfigService::osVersion() {
  if (!osVersion_) osVersion_ = QSysInfo::prettyProductName();
  return *osVersion_;
}

QString AppConfigService::executableFolder() {
  const QString dir = QCoreApplication::applicationDirPath();
  // The check keeps a root folder as "/" and not "//".
  return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

// The store builds of the product for other platforms: bundle identifier to the store flavour
// word of that build.
Json builtInStoreBuilds() {
  static const Json builtIn = {
      {"com.quorvane.app", "googleplay"},      {"com.quorvane.store", "googleplay"},
      {"com.quorvane.macos", "macappstore"},   {"com.plenvik424.store", "appstore"},
      {"com.tivara.store", "tivara_appstore"}, {"com.tivara.app", "googleplay"},
  };
  return builtIn;
}

bool AppConfigService::isStoreBuild() {
  const Json table = read(settings::kStoreBuilds);
  auto it = table.find(toStd(service<RemoteConfig>().bundleId()));
  // Both sides must agree: a bundle listed as "macappstore" is a store build only while the
  // channel is "macappstore" too.
  return it != table.end() && it->is_string() && toQString(*it) == channel();
}

QStringList& AppConfigService::knownHubHosts() {
  // The copy is taken once, so the saved list must be filled before the first read; later changes
  // to it do not arrive here.
  if (!knownHubHosts_) knownHubHosts_ = savedHostList;
  return *knownHubHosts_;
}

QStringList& AppConfigService::needleUrls() {
  if (!needleUrls_) needleUrls_ = savedNeedleList;
  return *needleUrls_;
}

// The pointer goes into a vector, so adding a probe result may invalidate it. Do not keep it
// across an insertion.
AppConfigService::ProbeRecord* AppConfigService::probeRecord(const QString& host) {
  for (auto& [name, record] : probeResults)
    if (name == host) return &record;
  return nullptr;
}

QDateTime& AppConfigService::lastResolution() {
  // The first read starts the clock, so its caller sees no time elapsed.
  if (!lastResolution_) lastResolution_ = clock().now();
  return *lastResolution_;
}

// Replaces the public fields too, such as the device id and launch parameters, and invalidates
// references and record pointers handed out before.
void AppConfigService::reset() { *this = AppConfigService{}; }

QString appConfigAccountName() {
  // The name follows the current brand, so changing the brand points to another account.
  return service<AppConfigService>().brand() + QStringLiteral("_app_config_service");
}

namespace {
bool truthyText(const QString& text) {
  const QString t = text.toLower();
  return t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("on") ||
         t == QLatin1String("yes");
}
}  // namespace

bool isTruthy(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return false;
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // Numbers are judged by their text: 1 is true, 2 is false.
  return truthyText(value.toString());
}

bool isTruthy(const Json& value) {
  // A discarded value is what a parse that does not throw gives for bad input.
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_boolean()) return value.get<bool>();
  return truthyText(toQString(value));
}

bool isTruthy(const std::optional<QString>& value) { return value && truthyText(*value); }

std::optional<QString> RemoteConfig::value(const QString& key) const {
  auto it = keyMap.constFind(key);
  // None means the key is absent; a key with an empty text gives that empty text, here and in the
  // overload with a fallback.
  if (it == keyMap.constEnd()) return std::nullopt;
  return *it;
}

QString RemoteConfig::value(const QString& key, const QString& fallback) const {
  return keyMap.value(key, fallback);
}

QString RemoteConfig::version() const { return PackageInfo::current().version; }
QString RemoteConfig::build() const { return PackageInfo::current().buildNumber; }
QString RemoteConfig::bundleId() const { return PackageInfo::current().packageName; }

// Brings back the in-class defaults, for example language "en" and a popup limit of 3, and empties
// the asset path cache.
void RemoteConfig::reset() { *this = RemoteConfig{}; }

}  // namespace app

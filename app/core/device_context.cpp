// The device-context step: the device facts of this machine, the device id and the base
// analytics parameters.

#include "analytics.h"
#include "app_config.h"
#include "connection_state.h"
#include "core_settings.h"
#include "locale_model.h"
#include "models/device_models.h"
#include "preference_store.h"
#include "secure_store.h"
#include "service_locator.h"
#include "service_setup.h"
#include "toolkit.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QScreen>
#include <QSysInfo>

namespace app {

namespace {

// A file that cannot be opened and a blank first line both give an empty text, so a caller that
// must tell them apart has to open the file itself.
QString firstLine(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readLine()).trimmed();
}

QString md5Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

}  // namespace

QVariantMap readDeviceFacts() {
  QVariantMap facts;
  // The machine id stands for the system GUID; a missing file gives none at all.
  QFile machineId(read(settings::kMachineIdFile));
  // The key is inserted even when the line is blank, so initialize() can tell an empty GUID (a
  // valid variant) from none (an invalid one).
  if (machineId.open(QIODevice::ReadOnly))
    facts.insert(QStringLiteral("systemGUID"), QString::fromUtf8(machineId.readLine()).trimmed());
  facts.insert(QStringLiteral("computerName"), QSysInfo::machineHostName());
  QString model = firstLine(read(settings::kModelFile));
  if (model.isEmpty()) model = QSysInfo::currentCpuArchitecture();
  facts.insert(QStringLiteral("model"), model);
  facts.insert(QStringLiteral("osRelease"), QSysInfo::kernelVersion());
  return facts;
}

// Settles the device id first, since the analytics parameters built at the end carry it. The
// shared pointers keep the services alive across the suspensions at the secure store, which is why
// members are reached through `config`.
QCoro::Task<> AppConfigService::initialize() {
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  std::optional<QString> stored = co_await secureStoreRead(QStringLiteral("deviceID"));
  // An empty stored id counts as none, so a new one is made and written below.
  if (stored && stored->isEmpty()) stored.reset();

  config->deviceData = readDeviceFacts();
  const QVariant guid = config->deviceData.value(QStringLiteral("systemGUID"));
  config->systemGuid = guid.toString();
  config->deviceName = config->deviceData.value(QStringLiteral("computerName")).toString();
  config->deviceBrand = QStringLiteral("apple");
  config->deviceModel = config->deviceData.value(QStringLiteral("model")).toString();
  config->modelName = deviceModelName(config->deviceModel);
  if (config->modelName.isEmpty()) config->modelName = config->deviceModel;

  if (QQuickWindow* window = service<Toolkit>().window()) {
    const QScreen* screen = window->screen();
    const qreal ratio = window->devicePixelRatio();
    if (screen && ratio != 0) {
      // The screen's size is scaled to physical pixels and divided by the window's ratio. For
      // example 1280x720 at ratio 2 gives 2560x1440, and 1440 / 2 = 720 reaches the limit of 600.
      // Without a window, or with a zero ratio, the flag keeps its earlier value.
      const QSize physical = screen->size() * screen->devicePixelRatio();
      config->isLargeScreen = std::min(physical.width(), physical.height()) / ratio >= 600;
    }
  }

  if (stored) {
    config->deviceId = *stored;
  } else {
    // No GUID at all gives the empty text; an empty GUID text the digest of zero bytes.
    QString made = guid.isValid() ? md5Of(config->systemGuid.toUtf8()) : QString();
    // Reached only without a GUID, as a digest is never empty. The 32 random bytes are filled as
    // eight 32-bit words, and hashing them gives 32 hex digits, the same form as an id made from a
    // GUID.
    if (made.isEmpty()) {
      QByteArray random(32, Qt::Uninitialized);
      QRandomGenerator::system()->generate(
          reinterpret_cast<quint32*>(random.data()),
          reinterpret_cast<quint32*>(random.data() + random.size()));
      made = md5Of(random.toBase64());
    }
    config->deviceId = made;
    // Kept, so that the device keeps one id from start to start.
    co_await secureStoreWrite(QStringLiteral("deviceID"), made);
  }

  // May be null when no connection service is found; global_mode is then reported as true.
  auto connection = ServiceLocator::instance().find<ConnectionService>();
  const std::shared_ptr<LocaleModel> locale = heldService<LocaleModel>();
  const QString detected = locale->detectedCountry();
  const QString manual = locale->manualCountry();
  const QString source = config->source();
  Json params = Json::object();
  params["app"] = toStd(config->brand());
  params["version"] = toStd(service<RemoteConfig>().version());
  params["build"] = toStd(service<RemoteConfig>().build());
  params["source"] = "plenvik";
  params["channel"] = toStd(config->channel());
  params["platform"] = "macos";
  params["device"] = toStd(config->deviceId);
  params["device_model"] = toStd(config->modelName);
  params["os_version"] = toStd(config->osVersion());
  params["global_mode"] = connection ? connection->isGlobalMode() : true;
  params["clipboard_source"] = source == QLatin1String("plenvik") ? Json() : Json(toStd(source));
  params["is_physical_device"] = nullptr;
  params["country"] = toStd(detected);
  // Sent only when the manual country differs from the detected one, so its absence means that
  // both agree.
  if (manual != detected) params["country_manual"] = toStd(manual);
  mergeServerContext(params);

  // Copied after the server context is merged, so the defaults carry that too.
  Json defaults = params;
  bool knownHub = serviceFactories().isKnownHub ? serviceFactories().isKnownHub() : false;
  if (knownHub) {
    defaults["test_hub"] = nullptr;
  } else {
    std::optional<QString> host;
    if (auto prefs = ServiceLocator::instance().find<PreferenceStore>()) {
      // A host stored with another type is treated like one never set: test_hub becomes null and
      // the start-up goes on.
      try {
        host = prefs->find(pref::kHost);
      } catch (const PreferenceTypeError&) {
      }
    }
    defaults["test_hub"] = host ? Json(toStd(*host)) : Json();
  }
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->setDefaultParameters(defaults);
}

}  // namespace app

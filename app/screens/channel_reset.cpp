/*
 * Applies a remotely configured channel and source to installations that have reached a given age,
 * and starts the work due after the home screen's first frame. runHomeFirstFrameTasks starts
 * checkChannelSourceReset, which reads the setting, compares the age, waits for a root context and
 * then either applies the values at once or lets the dialog's answer decide.
 * applyChannelSourceReset changes the running configuration and stores both values as preferences.
 * Once both are stored, the first-frame tasks no longer start the check.
 */
#include "channel_reset.h"

#include "app/core/core_settings.h"

#include "screens_logging.h"
#include "screens_settings.h"

#include "tray_menu.h"
#include "update_check.h"

#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"

#include <QDateTime>

namespace app {

namespace {

const QString kSetting = QStringLiteral("app_reset_channel_and_source");

std::shared_ptr<PreferenceStore> preferences() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

QString text(const QString& key) { return service<LocaleModel>().translate(key); }

QCoro::Task<QVariant> defaultResetDialog(bool force) {
  AppDialogOptions options;
  options.topWidget = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/ResetIcon.qml"));
  options.title = text(QStringLiteral("reset_channel_source_title"));
  options.message = text(QStringLiteral("reset_channel_source_msg"));
  options.textAlign = QStringLiteral("left");
  options.dismissLabel = text(QStringLiteral("update_button"));
  options.barrierDismissible = !force;
  // With force neither a tap outside, the back action nor the escape key closes it.
  RouteEntry* entry =
      service<AppRouter>().showDialog(kAppDialogUrl, options.toProperties(), !force, force);
  QVariant result = co_await entry->result();
  co_return result;
}

// A missing or null key gives an empty string, which the callers read as "no change". Other types
// are written out as JSON text, so the number 12 becomes "12".
QString jsonText(const Json& config, const char* key) {
  if (!config.contains(key)) return {};
  const Json& v = config[key];
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return {};
  return QString::fromStdString(v.dump());
}

// The arguments are taken by value so that they live in the coroutine across its wait. An unset
// preference is unequal to any value, so the first value is written even when it is empty.
QCoro::Task<> storeIfChanged(Pref<QString> declared, QString value) {
  auto prefs = preferences();
  if (!prefs || prefs->find(declared) == value) co_return;
  co_await prefs->set(declared, value);
}

}  // namespace

QCoro::Task<QVariant> ChannelResetDialog::showDialog(bool force) {
  return defaultResetDialog(force);
}

void runHomeFirstFrameTasks(const HomeFirstFrameTasks& tasks) {
  if (tasks.showExpiryNotice) tasks.showExpiryNotice();
  if (tasks.showHomeNoticePopup) tasks.showHomeNoticePopup();
  auto prefs = preferences();
  // One missing preference is enough. A setting that carries only a channel never stores a source,
  // so the check runs again next time, and storeIfChanged then finds nothing to write.
  if (!prefs || !prefs->find(pref::kResetChannel) || !prefs->find(pref::kResetSource))
    runGuarded(checkChannelSourceReset());
  runGuarded([]() -> QCoro::Task<> {
    UpdateCheckOptions options;
    options.useChannelSetting = false;
    options.refreshConfig = false;
    options.manual = false;
    co_await checkForUpdate(options);
  });
}

QCoro::Task<> checkChannelSourceReset() {
  const QString raw = service<RemoteConfig>().value(kSetting, QStringLiteral("{}"));
  // The last argument turns parse exceptions off: malformed text gives a discarded value, caught
  // below. An absent setting arrives as "{}" and ends there as an empty object.
  const Json config = Json::parse(raw.toStdString(), nullptr, false);
  if (config.is_discarded() || !config.is_object() || config.empty()) co_return;

  auto prefs = preferences();
  const std::optional<QString> installed =
      prefs ? prefs->find(pref::kAppInstallTime) : std::nullopt;
  const QDateTime installTime =
      installed ? QDateTime::fromString(*installed, Qt::ISODateWithMs) : QDateTime();
  // Used when the setting has no "days"; a fraction such as 2.5 is accepted.
  double days = 7;
  if (config.contains("days")) {
    if (!config["days"].is_number()) {
      qCDebug(lcScreens).noquote() << QStringLiteral("channel reset: \"days\" is not a number");
      co_return;
    }
    days = config["days"].get<double>();
  }
  if (!installTime.isValid()) {
    qCDebug(lcScreens).noquote() << QStringLiteral("channel reset: no readable install time");
    co_return;
  }
  // Integer division drops the part day: 7 days and 23 hours give 7, which meets a limit of 7,
  // while a limit of 7.5 is met only at 8.
  const qint64 age = installTime.msecsTo(clock().now()) / (24LL * 3600 * 1000);

  const bool force = config.contains("force") && isTruthy(config["force"]);
  const bool silent = config.contains("silent") && isTruthy(config["silent"]);
  const QString channel = jsonText(config, "channel");
  const QString source = jsonText(config, "source");
  // An empty source or the one already in use needs no dialog.
  const bool sourceChanges = !source.isEmpty() && source != service<AppConfigService>().source();
  if (static_cast<double>(age) < days) co_return;

  // Held as a shared pointer so that the router outlives the waits below; the context is a
  // QPointer because it can be destroyed during them.
  const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
  QPointer<QObject> context = router->rootContext();
  // At most 60 waits of 500 ms, so about 30 seconds; without a context by then nothing is applied
  // or stored.
  for (int waits = 0; !context && waits < 60; ++waits) {
    co_await sleepFor(Milliseconds(500));
    context = router->rootContext();
  }
  if (!context) co_return;
  if (!sourceChanges || silent) {
    // Empty when the source stays the same, so that only the channel is applied and the source
    // preference is left as it was.
    const QString applied = sourceChanges ? source : QString();
    co_await applyChannelSourceReset(channel, applied);
    co_return;
  }
  // The dialog is not waited for; its answer decides.
  runGuarded([channel, source, force]() -> QCoro::Task<> {
    const QVariant answer = co_await registeredOrDefault<ChannelResetDialog>()->showDialog(force);
    // Any answer but a true bool applies and stores nothing, so a later first frame can ask again.
    if (answer.typeId() == QMetaType::Bool && answer.toBool())
      co_await applyChannelSourceReset(channel, source);
  });
}

QCoro::Task<> applyChannelSourceReset(QString channel, QString source) {
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  // Channel and source are independent, and an empty one is skipped. The running configuration is
  // changed before the wait for the store, so readers see the new value even while it is being
  // written.
  if (!channel.isEmpty()) {
    config->setChannel(channel);
    co_await storeIfChanged(pref::kResetChannel, channel);
  }
  if (!source.isEmpty()) {
    // The new source's images first, so that the first screens drawn afterwards find them.
    AssetContext context;
    context.source = source;
    resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/icon.png"), context);
    resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/flag.png"), context);
    config->setSource(source);
    co_await storeIfChanged(pref::kResetSource, source);
    refreshTrayBranding();
  }
}

}  // namespace app

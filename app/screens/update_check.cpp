/*
 * Decides from the remote update record whether a newer version is offered, then carries the
 * user's answer through to a store link or a package download. checkForUpdate picks the mode and
 * versions and awaits the prompt; onUpdateDialogResult acts on the answer and, for forced updates,
 * starts the check again. The "isUpdating" mark inside that same record is the state they share:
 * it is set on entry, and each way out has to clear it, or later checks return at once. The
 * progress dialog's state object runs the download on its own once mounted, and reports back
 * through its changed signal.
 */
#include "update_check.h"

#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/shell/dialogs.h"
#include "app/shell/menus.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include "platform/channel/method_channel.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QUrl>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include <cstdlib>

namespace app {

namespace {

const QString kUpdateChannel = QStringLiteral("com.quorvane.app/inAppUpdate");
const QString kPackageName = QStringLiteral("plenvik_mac.pkg");

// Reads a field as text whatever its JSON type. A string comes back bare, a number such as 12 as
// "12"; a missing key, a null or a record that is no object gives an empty string. Strings are
// handled before dump(), which would put quotes around them.
QString recordText(const char* key) {
  const Json& record = service<RemoteConfig>().updateRecord;
  if (!record.is_object() || !record.contains(key)) return {};
  const Json& v = record[key];
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return {};
  return QString::fromStdString(v.dump());
}

// Null counts as absent, but an empty string counts as present.
bool recordHas(const char* key) {
  const Json& record = service<RemoteConfig>().updateRecord;
  return record.is_object() && record.contains(key) && !record[key].is_null();
}

QString text(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

// Without a registered analytics service the event is dropped.
void logEvent(const QString& name) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name);
}

// The link is taken by value because a coroutine's reference parameter could dangle once it
// suspends; the same holds for the other coroutines here that take strings.
QCoro::Task<> openUpdateLink(QString link) {
  LinkOptions options;
  options.analyticsEventType = QStringLiteral("launch_url_update");
  co_await linkService().openLink(link, options);
}

// A shared dialog that may refuse the back action and the escape key as well as taps outside.
QCoro::Task<QVariant> showGuardedDialog(AppDialogOptions options, bool refusesBack) {
  // The two ways out are set separately: barrierDismissible covers taps outside, refusesBack the
  // back action and escape key. A forced prompt closes both, which leaves its button.
  RouteEntry* entry = service<AppRouter>().showDialog(kAppDialogUrl, options.toProperties(),
                                                      options.barrierDismissible, refusesBack);
  QVariant result = co_await entry->result();
  co_return result;
}

QCoro::Task<QVariant> defaultPrompt(QString prompt, bool forced) {
  AppDialogOptions options;
  options.topWidget = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/UpdateIcon.qml"));
  options.title = text(QStringLiteral("update_title"));
  options.message = prompt;
  options.textAlign = QStringLiteral("left");
  options.dismissLabel = text(QStringLiteral("update_button"));
  options.barrierDismissible = !forced;
  QVariant result = co_await showGuardedDialog(options, forced);
  co_return result;
}

QCoro::Task<QVariant> defaultProgress(QString link, bool forced) {
  AppDialogOptions options;
  options.children = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Screens/UpdateProgressDialog.qml"));
  options.childrenProperties = {{QStringLiteral("link"), link},
                                {QStringLiteral("title"), text(QStringLiteral("update_title"))},
                                {QStringLiteral("forced"), forced}};
  // An optional update's progress dialog can still be left by a tap outside, a forced one cannot.
  options.barrierDismissible = !forced;
  // The progress dialog's content refuses the back action.
  QVariant result = co_await showGuardedDialog(options, true);
  co_return result;
}

QCoro::Task<> defaultNoUpdate() {
  AppDialogOptions options = noticeDialog(text(QStringLiteral("no_update_title")), {});
  options.titleColour = QColor::fromRgba(kNoticeYellow);
  co_await showAppDialog(options);
}

}  // namespace

QCoro::Task<QVariant> UpdateDialogs::showPrompt(QString prompt, bool forced) {
  return defaultPrompt(prompt, forced);
}

QCoro::Task<QVariant> UpdateDialogs::showProgress(QString link, bool forced) {
  return defaultProgress(link, forced);
}

QCoro::Task<> UpdateDialogs::showNoUpdate() { return defaultNoUpdate(); }

// Anything but a real boolean reads as not running, so a record holding the text "true" does not
// block checks.
bool updateInProgress() {
  const Json& record = service<RemoteConfig>().updateRecord;
  return record.is_object() && record.contains("isUpdating") && record["isUpdating"].is_boolean() &&
         record["isUpdating"].get<bool>();
}

// A record that is not an object yet is replaced by an empty one first, so the mark can be set
// before any configuration has arrived.
void setUpdateInProgress(bool on) {
  Json& record = service<RemoteConfig>().updateRecord;
  if (!record.is_object()) record = Json::object();
  record["isUpdating"] = on;
}

// For example "/a/manifest.plist?x=1" with language "de" and version "2.1.0" has no scheme, so it
// takes the text branch and becomes "/a/manifest_de.plist?x=1&v=2.1.0". With "en" the path stays
// and only the version is added.
QString updateLinkFor(const QString& url, const QString& language, const QString& version) {
  QUrl link(url);
  if (language != QLatin1String("en") && url.contains(QLatin1String("manifest"))) {
    if (link.isValid() && !link.scheme().isEmpty()) {
      // Only the path: a host or a query that holds the word stays as it is.
      QString path = link.path();
      path.replace(QStringLiteral("manifest"), QStringLiteral("manifest_") + language);
      link.setPath(path);
    } else {
      // Splits at the first question mark only, so further ones stay in the query, and the word is
      // replaced in front of it alone.
      QString rewritten = url.section(QLatin1Char('?'), 0, 0);
      rewritten.replace(QStringLiteral("manifest"), QStringLiteral("manifest_") + language);
      const QString query = url.section(QLatin1Char('?'), 1);
      link =
          QUrl(url.contains(QLatin1Char('?')) ? rewritten + QLatin1Char('?') + query : rewritten);
    }
  }
  QString out = link.toString();
  // The version joins an existing query with "&" and otherwise starts one with "?".
  out += out.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
  return out + QStringLiteral("v=") + version;
}

namespace {

QCoro::Task<> onUpdateDialogResult(QVariant result, bool forced, QString link,
                                   UpdateCheckOptions options) {
  UpdateCheckOptions repeat = options;
  repeat.refreshConfig = true;
  // Only a boolean true accepts the update; an invalid result or one of another type counts as
  // declined.
  if (result.typeId() == QMetaType::Bool && result.toBool()) {
    if (service<AppConfigService>().isStoreBuild()) {
      // Cleared before the link opens, since a store build downloads nothing here that a second
      // check could disturb.
      setUpdateInProgress(false);
      co_await openUpdateLink(link);
    } else {
      // The mark stays while the package downloads and installs, so that no second check
      // prompts (and downloads) alongside; it is cleared when the progress dialog closes.
      co_await registeredOrDefault<UpdateDialogs>()->showProgress(link, forced);
      setUpdateInProgress(false);
    }
    // Records that the offer was accepted, not that an installation succeeded: it is also reached
    // after a failed download once the dialog closes.
    logEvent(QStringLiteral("in_app_update"));
  } else {
    setUpdateInProgress(false);
  }
  // Both branches have cleared the mark by now; otherwise the repeated check would return at once
  // and a forced update would stop coming back. The repeat reloads the configuration, so a
  // withdrawn force_version can end the cycle.
  if (forced) co_await checkForUpdate(repeat);
}

}  // namespace

QCoro::Task<> checkForUpdate(UpdateCheckOptions options) {
  if (updateInProgress()) co_return;
  // Set before the first suspension, so a second call arriving during the waits below finds it and
  // returns.
  setUpdateInProgress(true);
  const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
  QPointer<QObject> context = router->rootContext();
  // Waits for a root view for at most 60 turns of 500 ms, about 30 seconds. If none appears, the
  // check ends further down without a prompt.
  for (int waits = 0; !context && waits < 60; ++waits) {
    co_await sleepFor(Milliseconds(500));
    context = router->rootContext();
  }
  auto loading = std::make_shared<LoadingDialog>();
  if (options.manual && context) loading->open();
  if (options.refreshConfig) {
    RefreshOptions refresh;
    refresh.maxAge = Milliseconds(60000);
    co_await BackendRemoteConfig::refresh(refresh);
  }
  // The mode is "force" when the channel setting is ignored or the channel is "plenvik". Other
  // channels follow the remote setting, whose empty default allows no update.
  QString mode;
  if (!options.useChannelSetting ||
      service<AppConfigService>().channel() == QLatin1String("plenvik"))
    mode = QStringLiteral("force");
  else
    mode = service<RemoteConfig>().value(QStringLiteral("update_all_channel"), QString());
  // A manual check may be offered its own version; it falls back to the general one, then to "0"
  // when the record names none.
  QString offered = options.manual ? recordText("manual_check_version") : recordText("version");
  if (offered.isEmpty()) offered = recordText("version");
  if (offered.isEmpty()) offered = QStringLiteral("0");
  if (!context) {
    setUpdateInProgress(false);
    loading->close();
    co_return;
  }
  const QString appVersion = service<RemoteConfig>().version();
  const bool modeAllows = mode == QLatin1String("check") || mode == QLatin1String("force");
  const bool due = isVersionNewer(offered, appVersion) && modeAllows;
  const auto dialogs = registeredOrDefault<UpdateDialogs>();
  if (due) {
    const QString prompt =
        text(QStringLiteral("has_update"), {{QStringLiteral("new_version"), offered},
                                            {QStringLiteral("message"), recordText("message")}});
    const QString forceVersion =
        recordHas("force_version") ? recordText("force_version") : QStringLiteral("0");
    // Forcing needs both the mode and a force_version newer than the running version. Running 2.0
    // with force_version 2.1 and 2.2 on offer is forced in "force" mode, but in "check" mode the
    // same record gives a prompt that can be dismissed.
    const bool forced = isVersionNewer(forceVersion, appVersion) && mode == QLatin1String("force");
    const QString link =
        updateLinkFor(recordText("url"), service<LocaleModel>().language(), offered);
    if (!options.manual)
      co_await sleepFor(std::chrono::duration_cast<Milliseconds>(kAutomaticUpdateDelay));
    loading->close();
    // Asked again because the root view may have gone during the refresh or the delay.
    if (router->rootContext()) {
      const QVariant result = co_await dialogs->showPrompt(prompt, forced);
      loading->close();
      // The mark is still set here; the result handler clears it, at a moment that depends on the
      // kind of build.
      co_await onUpdateDialogResult(result, forced, link, options);
    } else {
      setUpdateInProgress(false);
    }
  } else if (options.manual) {
    // Only a manual check reports that there is nothing new; an automatic one ends silently. The
    // mark stays until the notice is closed.
    loading->close();
    co_await dialogs->showNoUpdate();
    setUpdateInProgress(false);
  } else {
    setUpdateInProgress(false);
  }
  loading->close();
}

QCoro::Task<> resumeUpdateCheckAfterDeletion() {
  navigate(QStringLiteral("home"), service<AppRouter>().rootContext(), NavigateOptions{});
  // The mark here stands for a check that the deletion interrupted. It must be cleared first, or
  // the new check would take itself for a duplicate and return.
  if (!updateInProgress()) co_return;
  setUpdateInProgress(false);
  UpdateCheckOptions options;
  options.useChannelSetting = true;
  // Uses the record already in memory and runs as an automatic check, so it stays quiet when no
  // update is due.
  options.refreshConfig = false;
  options.manual = false;
  co_await checkForUpdate(options);
}

// --- UpdateProgressDialogState ----------------------------------------------------------------

UpdateProgressDialogState::UpdateProgressDialogState(QObject* parent) : ScreenState(parent) {}

UpdateProgressDialogState::~UpdateProgressDialogState() {
  if (fallback_) fallback_->stop();
}

void UpdateProgressDialogState::setLink(const QString& link) {
  // An unchanged link emits nothing, which spares the bindings a needless update.
  if (link == link_) return;
  link_ = link;
  Q_EMIT changed();
}

bool UpdateProgressDialogState::fallbackRunning() const {
  return fallback_ && fallback_->isActive();
}

void UpdateProgressDialogState::init() {
  failed_ = false;
  // The timer does not cancel the download; when it fires it only makes the view read
  // fallbackRunning again.
  fallback_ = singleShot(std::chrono::duration_cast<Milliseconds>(kFallback), this,
                         [this] { Q_EMIT changed(); });
  onDispose([this] {
    if (fallback_) fallback_->stop();
  });
  // After the first frame: the view is up before the download starts.
  QMetaObject::invokeMethod(
      this,
      [guard = QPointer<UpdateProgressDialogState>(this)] {
        if (guard && guard->isMounted())
          runGuarded([guard] { return guard->downloadAndInstall(); });
      },
      Qt::QueuedConnection);
}

void UpdateProgressDialogState::openDownloadLink() {
  // The link is copied into the task, so opening it does not depend on this object staying alive.
  runGuarded([link = link_] { return openUpdateLink(link); });
}

void UpdateProgressDialogState::progress(qint64 received, qint64 total) {
  if (total <= 0) return;  // no total: the ring stays where it is
  // For example 512 of 2048 bytes gives 25.0. The product is formed in floating point, so large
  // sizes cannot overflow.
  percentage_ = static_cast<double>(received) * 100.0 / static_cast<double>(total);
  Q_EMIT changed();
}

void UpdateProgressDialogState::fail(const QString& key) {
  if (fallback_) fallback_->stop();
  errorKey_ = key;
  failed_ = true;
  // The download link opens in the browser once, after the first failure.
  if (!linkOpened_) {
    // Assigning false still gives the optional a value, and the test above asks only whether it
    // has one, so later failures skip the link.
    linkOpened_ = false;
    openDownloadLink();
  }
  Q_EMIT changed();
}

QCoro::Task<> UpdateProgressDialogState::downloadAndInstall() {
  // The object can be destroyed while the coroutine is suspended; members may be touched after an
  // await only once this pointer has been checked.
  QPointer<UpdateProgressDialogState> self(this);
  // A new private folder (0700) for the package: nobody else can put a file in its place.
  QByteArray folderTemplate =
      QDir(QDir::tempPath()).filePath(QStringLiteral("plenvik-update-XXXXXX")).toLocal8Bit();
  // mkdtemp replaces the X characters in the buffer itself, so the folder's name is read from the
  // same array afterwards.
  if (QDir::tempPath().isEmpty() || !::mkdtemp(folderTemplate.data())) {
    fail(QStringLiteral("update_ota_error"));
    co_return;
  }
  const QString folder = QString::fromLocal8Bit(folderTemplate);
  const QString path = QDir(folder).filePath(kPackageName);
  // The folder goes with every failure; only a package handed to the installer stays.
  bool handedOver = false;
  const auto removeFolder = qScopeGuard([&] {
    if (!handedOver) QDir(folder).removeRecursively();
  });
  packagePath_ = path;
  Q_EMIT changed();

  const QUrl url(link_);
  if (url.scheme() != QLatin1String("https")) {
    fail(QStringLiteral("update_ota_download_error"));
    co_return;
  }
  auto file = std::make_shared<QFile>(path);
  // NewOnly makes the open fail if the file already exists, instead of overwriting it.
  if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    fail(QStringLiteral("update_ota_error"));
    co_return;
  }
  auto manager = std::make_shared<QNetworkAccessManager>();
  manager->setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(url);
  // Together with the https test above, this policy refuses a redirect down to plain http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = manager->get(request);
  bool writeFailed = false;
  // Writes each chunk as it arrives, so the package is not gathered in memory. A short write is
  // only noted here and judged after the transfer.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file, &writeFailed] {
    const QByteArray chunk = reply->readAll();
    if (file->write(chunk) != chunk.size()) writeFailed = true;
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, this,
                   &UpdateProgressDialogState::progress);
  // A timeout of -1 waits without limit.
  co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  // Picks up bytes still unread when the reply finished.
  const QByteArray rest = reply->readAll();
  if (!rest.isEmpty() && file->write(rest) != rest.size()) writeFailed = true;
  // The flush belongs to the verdict because buffered data may fail to reach the file only at this
  // point, for instance on a full disk.
  const bool ok = reply->error() == QNetworkReply::NoError && !writeFailed && file->flush();
  file->close();
  reply->deleteLater();
  if (!self) co_return;
  if (!ok) {
    QFile::remove(path);
    fail(QStringLiteral("update_ota_download_error"));
    co_return;
  }

  platform::ChannelRegistry* registry = service<Toolkit>().channels();
  // Starts as not implemented, so a missing channel registry ends as an installation error.
  platform::MethodReply answer = platform::MethodReply::notImplemented();
  if (registry) {
    platform::MethodArguments arguments;
    arguments.insert(QStringLiteral("installerPath"), path);
    const QString method = QStringLiteral("inAppUpdate");
    answer = co_await registry->libraryChannel(kUpdateChannel)->call(method, arguments);
  }
  // Set before the check for a destroyed dialog, so that a package the installer accepted is kept
  // even when the dialog has gone meanwhile.
  handedOver = answer.isSuccess();
  if (!self) co_return;
  // A successful installation ends the application; anything else is a failure.
  if (!answer.isSuccess()) fail(QStringLiteral("update_ota_install_error"));
}

}  // namespace app

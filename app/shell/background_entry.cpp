/*
 * Carries out background runs and push messages without a screen. A run first sets up logging,
 * configuration and user data, records itself, and stops if the next configuration time still lies
 * ahead. Otherwise it tries the known hosts one after another until a refresh succeeds, and turns
 * to the hub when none does. Preferences are read through helpers that treat a missing store or a
 * failed read as "no value", so neither ends a run.
 */
#include "background_entry.h"

#include "app/backend/backend_settings.h"

#include "shell_logging.h"
#include "shell_settings.h"

#include "host_refresh.h"
#include "local_notifications.h"
#include "state_providers.h"

#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/core_settings.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"

#include <QCoreApplication>

namespace app {

namespace {

std::shared_ptr<PreferenceStore> prefs() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

std::optional<QString> prefString(const Pref<QString>& declared) {
  auto p = prefs();
  if (!p) return std::nullopt;
  try {
    return p->find(declared);
  } catch (...) {
    return std::nullopt;
  }
}

// "nextConfig": UTC, a blank between date and time and a closing "Z"; none when unreadable.
std::optional<QDateTime> nextConfigTime() {
  std::optional<QString> text = prefString(pref::kNextConfig);
  if (!text) return std::nullopt;
  QString t = text->trimmed();
  // Gives the plain ISO form with "T". The closing "Z" makes Qt read the time as UTC, so comparing
  // it with the clock does not depend on the local zone.
  t.replace(QLatin1Char(' '), QLatin1Char('T'));
  QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
  if (!when.isValid()) return std::nullopt;
  return when;
}

}  // namespace

bool isAdminUser() { return userModel().hasRole(QStringLiteral("admin")); }

QCoro::Task<> backgroundFetchHeadlessTask(BackgroundFetchTask task, TaskFinished finished) {
  if (task.timedOut) {
    qCDebug(lcShell).noquote() << QStringLiteral("Background fetch timed out: ") + task.taskId;
  } else {
    qCDebug(lcShell).noquote() << QStringLiteral("Background fetch headless event received: ") +
                                      task.taskId;
    co_await runBackgroundRefresh(QStringLiteral("background"));
  }
  // A timed-out task does no refresh but is reported as finished all the same.
  if (finished) finished(task.taskId);
}

void foregroundTaskCallback(const std::function<void(std::function<void()> onRepeat)>& install) {
  if (!install) return;
  // Passing false leaves the schedule frequency as configured, even when it is below 1.
  install([] { runGuarded(runBackgroundRefresh(QStringLiteral("foreground"), false)); });
}

QCoro::Task<> pushBackgroundHandler(PushMessage message) {
  // Data-only messages leave no trace and start no refresh.
  if (!message.notification) co_return;
  co_await NotificationService::rememberPushedNotification(
      message.data.value(QStringLiteral("id")));
  // Not awaited, so the handler can complete without waiting for the refresh.
  runGuarded([]() -> QCoro::Task<> { co_await BackendRemoteConfig::refresh(); });
}

QCoro::Task<> recordBackgroundRun(QString kind, QString detail) {
  const QDateTime now = clock().now().toLocalTime();
  const Pref<QString> lastRunPref = pref::lastRun(kind);
  // Read before the new time is written; afterwards the interval would be measured against this
  // very run.
  const QString previous = prefString(lastRunPref).value_or(QString());
  if (auto p = prefs()) co_await p->set(lastRunPref, now.toString(Qt::ISODateWithMs));
  qint64 minutes = 0;
  if (!previous.isEmpty()) {
    const QDateTime before = QDateTime::fromString(previous, Qt::ISODateWithMs);
    // Whole minutes, rounded down: 150 seconds count as 2. A first run or an unreadable earlier
    // time stays at 0.
    if (before.isValid()) minutes = before.secsTo(now) / 60;
  }
  // Kind "background" with detail "headless" is reported as "background - headless".
  const QString detailText = detail.isEmpty() ? QString() : QStringLiteral("- ") + detail;
  QString lastRun = previous;
  const qsizetype dot = previous.lastIndexOf(QLatin1Char('.'));
  // Cuts the seconds and milliseconds: in "10:15:42.123" the dot is at index 8, so the first 5
  // characters, "10:15", remain. Text without a dot is kept whole.
  if (dot >= 3) lastRun = previous.left(dot - 3);
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("scheduled_process_run"),
                        Json{{"value", previous.isEmpty()},
                             {"type", toStd(kind + QLatin1Char(' ') + detailText)},
                             {"duration", minutes},
                             {"last_run", toStd(lastRun)}});
  qCDebug(lcShell).noquote() << QStringLiteral("Background run recorded: ") + lastRunPref.key +
                                    QLatin1Char(' ') + kind + QLatin1Char(' ') + detailText;
}

QCoro::Task<> runBackgroundRefresh(QString kind, bool useDefaultSchedule) {
  setBackgroundRun(true);
  RemoteConfig& remote = service<RemoteConfig>();
  // Only a frequency below 1 is replaced; a configured one stays.
  if (useDefaultSchedule && remote.scheduleFrequency < 1) remote.scheduleFrequency = 30;
  if (!QCoreApplication::instance())
    throw AppError("a background run needs the application object");

  // The application's own session keeps its log: this worker appends to it.
  service<ProdLog>().setAppendToLog(true);
  co_await setUpLoggingAndServices();
  co_await AppConfigService::initialize();
  UserModel& user = userModel();

  // QCoro tasks start running when called, so the four loads overlap. The awaits below merely
  // gather them, and nothing after them starts before all four are done.
  QCoro::Task<> lists = loadHostLists();
  QCoro::Task<> notifications = initNotifications(false);
  QCoro::Task<> userReady = user.ready();
  QCoro::Task<> localeReady = service<LocaleModel>().ready();
  co_await std::move(lists);
  co_await std::move(notifications);
  co_await std::move(userReady);
  co_await std::move(localeReady);

  // Recorded ahead of the time check, so runs that end early are counted too.
  runGuarded(recordBackgroundRun(kind, QStringLiteral("headless")));

  const std::optional<QDateTime> next = nextConfigTime();
  // Without a readable time the refresh goes ahead.
  if (next && *next > clock().now()) co_return;

  QStringList candidates;
  // Keeps the order of first mention and drops empty or repeated hosts: chosen A with saved B, A
  // gives A, B.
  auto add = [&candidates](const QString& host) {
    if (!host.isEmpty() && !candidates.contains(host)) candidates << host;
  };
  add(service<HostState>().chosenHost);
  const std::optional<QString> stored = prefString(pref::kHost);
  // The stored host is a candidate only for an admin, by the current roles or by the remembered
  // ones.
  if (stored && (isAdminUser() || user.rememberedRoles().contains(QStringLiteral("admin"))))
    add(*stored);
  for (const QString& h : service<AppConfigService>().savedHostList) add(h);

  // "background" gives "bh" and "foreground" gives "fh".
  const QString state = kind.left(1).toLower() + QStringLiteral("h");
  for (const QString& candidate : candidates) {
    RefreshOptions options;
    options.base = candidate;
    options.state = state;
    options.fallbackToStored = false;
    options.awaitNotifications = true;
    const RefreshOutcome outcome = co_await BackendRemoteConfig::refresh(options);
    // The first host that answers without failure ends the run; later candidates are not
    // contacted.
    if (!outcome.failed()) co_return;
  }
  // Reached when every candidate failed, and also when there was none.
  co_await refreshHubHosts(true, std::nullopt, true);
}

}  // namespace app

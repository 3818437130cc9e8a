/*
 * Brings up logging first and the core's services after it, in one coroutine that the start-up
 * awaits before it turns to the window. The session trail is opened before the production loggers
 * are created, because it may read the last run's log only until then. The services then go into
 * the locator, several with a list of types that must be ready first, and a factory set by an
 * upper folder wins over the core's own base object. Detached waits log each service as it becomes
 * ready, while the main path waits for all of them.
 */
#include "service_setup.h"

#include "core_settings.h"

#include "analytics.h"
#include "app_config.h"
#include "connection_state.h"
#include "logging.h"
#include "package_info.h"
#include "parental_lock.h"
#include "preference_store.h"
#include "prod_log.h"
#include "secure_store.h"
#include "service_locator.h"
#include "session_trail.h"
#include "standin_services.h"
#include "startup.h"

#include <QDir>
#include <QStandardPaths>

namespace app {

namespace {
// The application-support folder, looked up once.
struct LogDirectory {
  // Tells "not looked up yet" from "looked up, none found", so a repeated set-up neither searches
  // nor warns again.
  bool known = false;
  std::optional<QString> path;
};

// The platform call only names a location, so the folder is created here; an empty name becomes no
// value.
std::optional<QString> findLogDirectory() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) return std::nullopt;
  QDir().mkpath(path);
  return path;
}

}  // namespace

// Also none before setUpLoggingAndServices has done the lookup.
std::optional<QString> logDirectory() { return service<LogDirectory>().path; }

ServiceFactories& serviceFactories() { return service<ServiceFactories>(); }

QString chatServiceUrl() {
  // The first half guards the second: calling an empty std::function throws. With no factory set,
  // the test base is used.
  const bool knownHub = serviceFactories().isKnownHub && serviceFactories().isKnownHub();
  return knownHub ? read(settings::kChatBaseUrl) : read(settings::kChatTestBaseUrl);
}

QString chatBaseUrl() {
  auto endpoints = ServiceLocator::instance().find<ChatEndpoints>();
  return endpoints ? endpoints->chatBaseUrl() : QString();
}

// Both parameters are taken by value because the set-up starts this detached, and the coroutine
// outlives the call that made it.
QCoro::Task<> awaitServiceReady(QString label, std::type_index type) {
  co_await ServiceLocator::instance().awaitReady(type);
  const QString line = QStringLiteral("ir ") + label;
  co_await writeProdLog(line);
}

namespace {
QCoro::Task<> awaitPackageInfo() {
  const QString label = QStringLiteral("PI");
  co_await awaitServiceReady(label, typeid(PackageInfo));
  auto info = ServiceLocator::instance().find<PackageInfo>();
  if (info) {
    // Version 1.4.0 with build number 12 gives "v 1.4.0+12".
    const QString line =
        QStringLiteral("v ") + info->version + QLatin1Char('+') + info->buildNumber;
    co_await writeProdLog(line);
  }
}

std::shared_ptr<ApiClient> makeApiClient() {
  auto& f = serviceFactories();
  return f.apiClient ? f.apiClient() : std::make_shared<ApiClient>();
}

std::shared_ptr<TunnelAwareHttpClient> makeTunnelAwareHttpClient() {
  auto& f = serviceFactories();
  auto client = f.tunnelAwareHttpClient ? f.tunnelAwareHttpClient()
                                        : std::make_shared<TunnelAwareHttpClient>();
  // A base URL set by the factory is kept. The function is stored, not its result, so each call
  // looks at the chosen host again.
  if (!client->baseUrl) client->baseUrl = chatServiceUrl;
  return client;
}

std::shared_ptr<ConnectionService> makeConnectionService() {
  auto& f = serviceFactories();
  return f.connectionService ? f.connectionService() : std::make_shared<ConnectionService>();
}

// Runs detached; the shared pointer keeps the service alive during the wait. A failed wait ends it
// quietly, while an error from reconcile() goes on to runGuarded's handler.
QCoro::Task<> reconcileWhenOptionsReady(std::shared_ptr<ParentalLockService> service) {
  try {
    co_await ServiceLocator::instance().awaitReady(typeid(SecureStoreOptions));
  } catch (...) {
    co_return;
  }
  co_await service->reconcile();
}

// Needs the preference store in the locator, which its registration ensures by naming that type as
// a dependency. The reconciliation is not awaited here.
std::shared_ptr<ParentalLockService> makeParentalLockService() {
  auto& f = serviceFactories();
  auto prefs = ServiceLocator::instance().get<PreferenceStore>();
  auto service = f.parentalLockService ? f.parentalLockService(prefs)
                                       : std::make_shared<ParentalLockService>(prefs);
  runGuarded(reconcileWhenOptionsReady(service));
  return service;
}

QCoro::Task<std::shared_ptr<RemoteLogAgent>> makeRemoteLogAgent() {
  // Starting the remote log has no effect in this system; the agent only carries the
  // connection service for the backend client.
  co_return std::make_shared<RemoteLogAgent>(ServiceLocator::instance().find<ConnectionService>());
}
}  // namespace

QCoro::Task<> setUpLoggingAndServices() {
  auto& locator = ServiceLocator::instance();
  locator.setAllowReassignment(true);

  LogDirectory& directory = service<LogDirectory>();
  if (!directory.known) {
    directory.known = true;
    directory.path = findLogDirectory();
    if (!directory.path)
      qCWarning(lcCore) << "No application-support folder: logs.txt is not written";
  }
  const std::optional<QString> logFolder = directory.path;
  setStartupStage(2.0);

  const QString trailStep = QStringLiteral("trail");
  QCoro::Task<> trailOpen = service<SessionTrail>().open(logFolder);
  // After 3 seconds the start-up goes on; startHeartbeat copes with a read that is still running.
  co_await withStepTimeout(trailStep, std::move(trailOpen), Milliseconds(3000));

  ProdLog& log = service<ProdLog>();
  // Must be read before createLoggers, and limits the warning below to the set-up that creates the
  // first logger.
  const bool firstLogger = !log.hasProductionLogger();
  log.createLoggers(logFolder);
  if (firstLogger && logFolder && log.sink() && !log.sink()->hasOpenSink())
    qCWarning(lcCore).noquote() << "Cannot write" << log.sink()->filePath()
                                << "- the production log is lost";

  QString line = QStringLiteral("----------PROD LOGS----------");
  co_await writeProdLog(line);
  co_await flushBufferedProdLog();
  qCDebug(lcCore).noquote() << QStringLiteral("----------DEBUG LOGS----------");
  // Comes after createLoggers because the trail's queued "ps" lines go into the production log.
  co_await service<SessionTrail>().startHeartbeat();

  line = QStringLiteral("SDpgc");
  co_await writeProdLog(line);
  co_await initPreferenceStore();
  line = QStringLiteral("RSc");
  co_await writeProdLog(line);

  setStartupStage(7.0);
  locator.registerAsync<PackageInfo>([]() -> QCoro::Task<std::shared_ptr<PackageInfo>> {
    co_return std::make_shared<PackageInfo>(PackageInfo::current());
  });

  setStartupStage(7.1);
  locator.registerSingleton(makeApiClient());
  locator.registerLazy<TunnelAwareHttpClient>(makeTunnelAwareHttpClient);

  setStartupStage(7.2);
  locator.registerAsync<AnalyticsService>(createAnalyticsService, {typeid(PackageInfo)});

  setStartupStage(7.3);
  locator.registerWhenReady<ConnectionService>(makeConnectionService, {typeid(PreferenceStore)});
  locator.registerWhenReady<ParentalLockService>(makeParentalLockService,
                                                 {typeid(PreferenceStore)});

  setStartupStage(8.0);
  locator.registerWhenReady<SecureStoreOptions>(makeSecureStoreOptions, {typeid(PreferenceStore)});
  // Takes a coroutine, unlike registerWhenReady above, whose factories return the object directly.
  locator.registerAsync<RemoteLogAgent>(makeRemoteLogAgent, {typeid(SecureStoreOptions)});

  // None of these waits holds up the next, so the "ir" lines appear in the order the services
  // become ready, not in the order listed here.
  runGuarded(awaitServiceReady(QStringLiteral("PS"), typeid(PreferenceStore)));
  runGuarded(awaitPackageInfo());
  runGuarded(awaitServiceReady(QStringLiteral("A"), typeid(AnalyticsService)));
  runGuarded(awaitServiceReady(QStringLiteral("FSS"), typeid(SecureStoreOptions)));
  runGuarded(awaitServiceReady(QStringLiteral("NRA"), typeid(RemoteLogAgent)));

  co_await locator.allReady();
  line = QStringLiteral("Iarc");
  co_await writeProdLog(line);
  setStartupStage(9.0);
}

}  // namespace app

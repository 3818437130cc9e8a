#include "service_setup.h"

#include "analytics.h"
#include "logging.h"
#include "package_info.h"
#include "preference_store.h"
#include "prod_log.h"
#include "service_locator.h"
#include "session_trail.h"
#include "standin_services.h"
#include "startup.h"

#include <QDir>
#include <QStandardPaths>

namespace app {

namespace {
bool g_directoryKnown = false;
std::optional<QString> g_logDirectory;

std::optional<QString> findLogDirectory() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) return std::nullopt;
  QDir().mkpath(path);
  return path;
}
}  // namespace

std::optional<QString> logDirectory() { return g_logDirectory; }

void resetLogDirectoryForTests() {
  g_directoryKnown = false;
  g_logDirectory.reset();
}

QCoro::Task<> awaitServiceReady(QString label, std::type_index type) {
  co_await ServiceLocator::instance().awaitReady(type);
  co_await writeProdLog(QStringLiteral("ir ") + label);
}

namespace {
QCoro::Task<> awaitPackageInfo() {
  co_await awaitServiceReady(QStringLiteral("PI"), typeid(PackageInfo));
  auto info = ServiceLocator::instance().find<PackageInfo>();
  if (info) co_await writeProdLog(QStringLiteral("v ") + info->version + QLatin1Char('+') + info->buildNumber);
}
}  // namespace

QCoro::Task<> setUpLoggingAndServices() {
  auto& locator = ServiceLocator::instance();
  locator.setAllowReassignment(true);

  if (!g_directoryKnown) {
    g_directoryKnown = true;
    g_logDirectory = findLogDirectory();
    if (!g_logDirectory) qCWarning(lcCore) << "No application-support folder: logs.txt is not written";
  }
  setStartupStage(2.0);

  co_await withStepTimeout(QStringLiteral("trail"), SessionTrail::instance().open(g_logDirectory), Milliseconds(3000));

  ProdLog& log = ProdLog::instance();
  const bool firstLogger = !log.hasProductionLogger();
  log.createLoggers(g_logDirectory);
  if (firstLogger && g_logDirectory && log.sink() && !log.sink()->hasOpenSink())
    qCWarning(lcCore).noquote() << "Cannot write" << log.sink()->filePath() << "- the production log is lost";

  co_await writeProdLog(QStringLiteral("----------PROD LOGS----------"));
  co_await flushBufferedProdLog();
  debugLog(QStringLiteral("----------DEBUG LOGS----------"));
  co_await SessionTrail::instance().startHeartbeat();

  co_await writeProdLog(QStringLiteral("SDpgc"));
  co_await initPreferenceStore();
  co_await writeProdLog(QStringLiteral("RSc"));

  setStartupStage(7.0);
  locator.registerAsync<PackageInfo>([]() -> QCoro::Task<std::shared_ptr<PackageInfo>> {
    co_return std::make_shared<PackageInfo>(PackageInfo::current());
  });

  setStartupStage(7.1);
  locator.registerSingleton(std::make_shared<ApiClient>());
  locator.registerLazy<TunnelAwareHttpClient>([] { return std::make_shared<TunnelAwareHttpClient>(); });
  locator.registerLazy<ChatTokenService>([] { return std::make_shared<ChatTokenService>(); });

  setStartupStage(7.2);
  locator.registerWhenReady<AnalyticsService>([] { return std::make_shared<AnalyticsService>(); },
                                              {typeid(PackageInfo)});

  setStartupStage(7.3);
  locator.registerWhenReady<ConnectionService>([] { return std::make_shared<ConnectionService>(); },
                                               {typeid(PreferenceStore)});
  locator.registerWhenReady<ParentalLockService>([] { return std::make_shared<ParentalLockService>(); },
                                                 {typeid(PreferenceStore)});

  setStartupStage(8.0);
  locator.registerWhenReady<SecureStoreOptions>([] { return std::make_shared<SecureStoreOptions>(); },
                                                {typeid(PreferenceStore)});
  locator.registerWhenReady<RemoteLogAgent>([] { return std::make_shared<RemoteLogAgent>(); },
                                            {typeid(SecureStoreOptions)});

  awaitServiceReady(QStringLiteral("PS"), typeid(PreferenceStore));
  awaitPackageInfo();
  awaitServiceReady(QStringLiteral("A"), typeid(AnalyticsService));
  awaitServiceReady(QStringLiteral("FSS"), typeid(SecureStoreOptions));
  awaitServiceReady(QStringLiteral("NRA"), typeid(RemoteLogAgent));

  co_await locator.allReady();
  co_await writeProdLog(QStringLiteral("Iarc"));
  setStartupStage(9.0);
}

}  // namespace app

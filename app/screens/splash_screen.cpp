/*
 * Takes the application from launch to its first real screen behind a progress view.
 * SplashScreenState::init creates a SplashRun, starts a watch timer and launches runInitSequence,
 * which goes through setUpNative to the cached config, the stored user and the choice of host. The
 * host callbacks enter loadInitData, which fetches the data and calls openFirstScreen; that
 * detours through showPrivacyConsent until consent is stored, then opens the initial link and
 * cleans up. The steps share the SplashRun: its flag keeps a second load from starting, its events
 * order the detached tasks, and its QPointer tells whether the view still exists.
 */
#include "splash_screen.h"

#include "app/account/account_settings.h"
#include "app/account_centre/account_centre_settings.h"
#include "app/backend/backend_settings.h"
#include "app/connection/connection_settings.h"
#include "app/content/content_settings.h"
#include "app/core/core_settings.h"
#include "app/shell/shell_settings.h"
#include "screens_logging.h"
#include "screens_settings.h"

#include "app/backend/api_client.h"
#include "app/backend/backend_setup.h"
#include "app/backend/host_choice.h"
#include "app/backend/remote_config.h"
#include "app/backend/translations.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/brand_assets.h"
#include "app/core/connection_state.h"
#include "app/core/errors.h"
#include "app/core/notifications.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"
#include "app/core/vpn_channel.h"
#include "app/shell/app_links.h"
#include "app/shell/app_root.h"
#include "app/shell/host_refresh.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "platform/config/tunnel_carrier.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QStandardPaths>

#include <cmath>

namespace app {

// What one visit of the start-up screen runs; it outlives the view.
struct SplashRun {
  QPointer<SplashScreenState> state;
  // Guards loadInitData, which several host callbacks and the end of runInitSequence all call: the
  // first call wins. It goes back to false only when the user asks for a retry.
  bool initDataStarted = false;
  // The stage for which the stuck notice was last raised, empty until the watch first reaches 60
  // seconds.
  std::optional<double> stuckStage;
  int watchTicks = 0;
  QPointer<ClockTimer> watchTimer;
  std::shared_ptr<AsyncEvent> hostListsLoaded = std::make_shared<AsyncEvent>();
  // Set when the cached config was applied, was absent or failed to apply, because runInitSequence
  // waits for it without a time limit.
  std::shared_ptr<AsyncEvent> cachedConfigDone = std::make_shared<AsyncEvent>();

  bool mounted() const { return state && state->isMounted(); }
  void advance() {
    if (mounted()) state->advanceProgress();
  }
  void cancelWatch() {
    // The QPointer becomes null with the deletion, so a repeated call does nothing. Repeats do
    // happen: openFirstScreen calls this each time it finds consent missing.
    if (watchTimer) delete watchTimer.data();
  }
};

namespace {

// Applies to the access request, each native step and the notification check separately, not to
// their sum. The error texts that mention 30 s spell the number out, so a change here has to be
// made there too.
constexpr Milliseconds kNativeStepLimit{30000};
constexpr Milliseconds kRequestLimit{5000};

// The visit on view and the owner of the visits' watch timers, held by the locator.
struct SplashVisits {
  // Weak, so the locator does not keep a finished run alive; the view and the running coroutines
  // own it.
  std::weak_ptr<SplashRun> current;
  QObject watchTimers;
};
SplashVisits& visits() { return service<SplashVisits>(); }
QObject& watchOwner() { return visits().watchTimers; }

std::shared_ptr<PreferenceStore> prefs() {
  return ServiceLocator::instance().find<PreferenceStore>();
}
std::shared_ptr<ConnectionService> connection() {
  return ServiceLocator::instance().find<ConnectionService>();
}

// A breadcrumb of the sequence: the debug line, and a production line so that logs.txt shows
// where a start stopped.
void step(const QString& text) {
  qCDebug(lcScreens).noquote() << text;
  qCInfo(lcScreens).noquote() << QStringLiteral("spl ") + text;
}

// A missing store and a failed read both count as false. For the privacy flag this means asking
// for consent again and holding back the launch popup.
bool prefBool(const Pref<bool>& declared) {
  auto p = prefs();
  if (!p) return false;
  try {
    return p->get(declared);
  } catch (...) {
    return false;
  }
}

void logAnalytics(const QString& name, Json params = Json::object()) {
  if (auto a = ServiceLocator::instance().find<AnalyticsService>())
    a->logEvent(name, std::move(params));
}

QString nowIsoUtc() { return clock().now().toUTC().toString(Qt::ISODateWithMs); }

void onWatchTick(std::weak_ptr<SplashRun> weak) {
  auto run = weak.lock();
  if (!run) return;
  ++run->watchTicks;
  // The timer fires every 5000 ms, so tick 12 is second 60 and tick 60 is second 300, where the
  // watch ends itself.
  const int seconds = run->watchTicks * 5;
  qCInfo(lcScreens).noquote() << QStringLiteral("iwh %1 %2").arg(seconds).arg(startupStageText());
  // An empty stuckStage is unequal to a stage value, so the first tick from second 60 on raises
  // the notice. Later ticks renew it only if the stage has moved: a start held at 28.0 gets one
  // notice, and a second one with the new code once a tick finds another stage.
  if (seconds >= 60 && run->stuckStage != startupStage()) {
    if (!run->stuckStage)
      qCInfo(lcScreens).noquote() << QStringLiteral("iwf ") + startupStageText();
    run->stuckStage = startupStage();
    if (run->mounted()) {
      Placeholders params{{QStringLiteral("code"), startupStageText()}};
      run->state->setStatusText(service<LocaleModel>().translate(
          QStringLiteral("init_stuck_msg"), TranslationLookup{.params = params}));
    }
  }
  if (seconds >= 300) run->cancelWatch();
}

// One native step: at most 30 seconds; a failure or the time limit is reported and the
// sequence goes on.
QCoro::Task<> runNativeStep(std::shared_ptr<SplashRun> run, QString label,
                            std::function<QCoro::Task<>()> action) {
  // The exception is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the report below has to be awaited. The same pattern returns in the other steps
  // that report errors.
  std::exception_ptr failure;
  bool inTime = true;
  try {
    QCoro::Task<> running = action();
    inTime = co_await awaitWithin(std::move(running), kNativeStepLimit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !inTime) {
    const QString error = failure ? errorText(failure) : QStringLiteral("timed out after 30 s");
    co_await reportAppError(QStringLiteral("error_native_init"), error,
                            QStringLiteral("vpn_native_") + label + QStringLiteral("_failed"));
  }
  // Advances after a failure or a timeout as well, so the bar counts steps that are over, not
  // steps that succeeded.
  run->advance();
}

QCoro::Task<> tunnelCoreInit() {
  // Stage numbers are labels, not a rising counter: this 26.0 is set after the 28.0 and 29.0 of
  // setUpNative. If the init call fails, the stage stays at 26.0 until openFirstScreen sets 33.0.
  setStartupStage(26.0);
  AppConfigService& config = service<AppConfigService>();
  platform::MethodArguments args{
      {QStringLiteral("app"), config.brand().toLower()},
      {QStringLiteral("device_name"), config.deviceName.toLower()},
      {QStringLiteral("device_brand"), config.deviceBrand.toLower()},
      {QStringLiteral("device_model"), config.deviceModel.toLower()},
      {QStringLiteral("device_os_version"), config.osVersion().toLower()}};
  const platform::MethodReply reply = co_await callVpnMethod(QStringLiteral("init"), args);
  // An error reply is a normal return value, so it is turned into an exception here; otherwise
  // runNativeStep would take the step as done and report nothing.
  if (reply.isError())
    throw AppError(QStringLiteral("init: ") + reply.code + QLatin1Char(' ') + reply.message);
  // Detached, so loading the properties uses up none of the step's 30 seconds.
  if (auto c = connection()) runGuarded(c->loadTunnelProperties());
  setStartupStage(30.0);
  qCInfo(lcScreens).noquote() << QStringLiteral("acsacfes");
}

QCoro::Task<> statusRefresh() {
  if (auto c = connection()) co_await c->refreshStatus(c->tunnelUp(), true);
  qCDebug(lcScreens).noquote() << QStringLiteral("Tunnel Init");
}

// Strictly one after the other: the status is asked for only when init has ended, whether it
// succeeded, failed or ran out of time.
QCoro::Task<> runNativeSteps(std::shared_ptr<SplashRun> run) {
  co_await runNativeStep(run, QStringLiteral("init"), tunnelCoreInit);
  co_await runNativeStep(run, QStringLiteral("get_status"), statusRefresh);
}

QCoro::Task<> setUpNative(std::shared_ptr<SplashRun> run) {
  // The event and the failure slot are shared with the request, which may finish long after the
  // wait below has given up.
  auto accessDone = std::make_shared<AsyncEvent>();
  auto accessFailure = std::make_shared<std::exception_ptr>();
  bool started = false;
  // Without consent the access request is left out here, except with the Helper carrier. With
  // PacketTunnelExtension, showPrivacyConsent makes it after the user agrees.
  if (prefBool(pref::kPrivacyPolicyAgreed) ||
      platform::tunnelCarrier() == platform::TunnelCarrier::Helper) {
    step(QStringLiteral("VPN access request"));
    started = true;
    auto c = connection();
    auto request = [c, accessDone, accessFailure]() -> QCoro::Task<> {
      try {
        if (c) co_await c->requestAccess();
      } catch (...) {
        *accessFailure = std::current_exception();
      }
      // Set after a failure too, and only once the failure is stored, so a waiter neither hangs
      // nor reads an empty slot.
      accessDone->set();
    };
    // The lambda is handed over uncalled: a coroutine lambda's captures live in the lambda object,
    // not in the coroutine frame, and this local object is gone when setUpNative ends.
    runGuarded(request);
  }
  bool late = false;
  if (started) {
    QCoro::Task<> accessWait = accessDone->wait();
    const bool inTime = co_await awaitWithin(std::move(accessWait), kNativeStepLimit);
    if (!inTime) {
      late = true;
      co_await reportAppError(QStringLiteral("error_native_init"),
                              QStringLiteral("the tunnel access request took more than 30 s"),
                              QStringLiteral("vpn_native_access_timeout"));
    } else if (*accessFailure) {
      // Unlike a timeout, a request that fails in time ends the start sequence here, since neither
      // this function nor runInitSequence catches it.
      std::rethrow_exception(*accessFailure);
    }
  }
  run->advance();
  setStartupStage(late ? 28.1 : 28.0);
  qCDebug(lcScreens).noquote() << QStringLiteral("App context setup");
  co_await runNativeStep(run, QStringLiteral("initialize"),
                         [] { return AppConfigService::initialize(); });
  qCDebug(lcScreens).noquote() << QStringLiteral("App context initialized");
  // A late access request must not hold up the screen, so init and status are put off until it
  // answers while the sequence moves on to the host steps. Their two progress steps then arrive
  // late as well.
  if (late) {
    auto later = [run, accessDone]() -> QCoro::Task<> {
      co_await accessDone->wait();
      co_await runNativeSteps(run);
    };
    runGuarded(later);
  } else {
    setStartupStage(29.0);
    co_await runNativeSteps(run);
  }
}

QCoro::Task<> openFirstScreen(std::shared_ptr<SplashRun> run,
                              std::vector<ProbeAnswer> hostFailures);

QCoro::Task<> showPrivacyConsent(std::shared_ptr<SplashRun> run,
                                 std::vector<ProbeAnswer> hostFailures) {
  step(QStringLiteral("Display privacy policy"));
  const bool agreed = co_await showPrivacyPolicyDialog(
      service<LocaleModel>().translate(QStringLiteral("privacy_policy_contents")));
  if (agreed) {
    logAnalytics(QStringLiteral("app_launch_custom"));
    offerPopupAd(QStringLiteral("launch"));
    auto p = prefs();
    // A QCoro task starts when it is created, so the write is already under way during the calls
    // below. It is awaited before openFirstScreen reads the flag again. The empty task stands in
    // when there is no store and is not awaited.
    QCoro::Task<bool> store = p ? p->set(pref::kPrivacyPolicyAgreed, true) : QCoro::Task<bool>();
    if (platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension) {
      if (auto c = connection()) co_await c->requestAccess();
    }
    co_await initNotifications(true);
    if (p) co_await std::move(store);
  }
  // Runs after a refusal as well: openFirstScreen finds the flag still unset and comes back here,
  // so the dialog returns until the user agrees.
  co_await openFirstScreen(run, std::move(hostFailures));
}

QCoro::Task<> checkNotificationPermission(std::shared_ptr<SplashRun> run) {
  // Linux has no notification permission: the facility answers enabled and no prompt shows.
  try {
    LocalNotifications& facility = localNotifications();
    if (!facility.hasDesktopImplementation()) co_return;
    const std::optional<bool> enabled = co_await facility.permissionEnabled();
    // The answer leads to a debug line and nothing else; a disabled permission does not change
    // which screen opens.
    if (enabled && !*enabled && run->mounted())
      qCDebug(lcScreens).noquote() << QStringLiteral("Notifications are not enabled");
  } catch (...) {
  }
}

QCoro::Task<> openFirstScreen(std::shared_ptr<SplashRun> run,
                              std::vector<ProbeAnswer> hostFailures) {
  setStartupStage(33.0);
  step(QStringLiteral("Check if agreed privacy policy"));
  if (!prefBool(pref::kPrivacyPolicyAgreed)) {
    // The consent dialog may stay open for any length of time, and a running watch would put the
    // stuck notice on the screen after 60 seconds.
    run->cancelWatch();
    co_await showPrivacyConsent(run, std::move(hostFailures));
    co_return;
  }
  step(QStringLiteral("Go to next screen"));
  std::exception_ptr permissionFailure;
  bool inTime = true;
  try {
    QCoro::Task<> permissionCheck = checkNotificationPermission(run);
    inTime = co_await awaitWithin(std::move(permissionCheck), kNativeStepLimit);
  } catch (...) {
    permissionFailure = std::current_exception();
  }
  if (permissionFailure || !inTime)
    co_await reportAppError(
        QStringLiteral("notification_permission_failed"),
        permissionFailure ? errorText(permissionFailure) : QStringLiteral("timed out after 30 s"));
  // The host failures are told over the first screen: a dialog opened over this screen would
  // go with it when the first screen replaces it.
  const bool tellHostFailures = run->mounted();

  const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
  step(QStringLiteral("Go to screen ") + router->initialLink());
  std::exception_ptr openFailure;
  try {
    openAppLink(router->initialLink(), true);
  } catch (...) {
    openFailure = std::current_exception();
  }
  // A broken initial link falls back to the home route. Without a root context there is nothing to
  // navigate in, and the start is completed all the same.
  if (openFailure) {
    co_await reportAppError(QStringLiteral("open_app_link_failed"), openFailure);
    std::exception_ptr homeFailure;
    try {
      if (router->rootContext())
        router->goNamed(QStringLiteral("home"), QVariantMap{{QStringLiteral("initialized"), true}});
    } catch (...) {
      homeFailure = std::current_exception();
    }
    // Even when home fails, the router is completed and the storage notice installed before the
    // exception goes up to loadInitData, which shows it with a retry. That retry can come through
    // here again, hence the isInitialized check.
    if (homeFailure) {
      setStartupStage(34.0);
      if (!router->isInitialized()) router->completeInit();
      installStorageNotice();
      std::rethrow_exception(homeFailure);
    }
  }
  setStartupStage(34.0);
  if (!router->isInitialized()) router->completeInit();
  installStorageNotice();
  if (tellHostFailures) runGuarded(showHostGetFailed(std::move(hostFailures), std::nullopt, true));
  // Both clean-ups swallow their own errors: the first screen is already open, and an exception
  // from here would make loadInitData treat the whole load as failed.
  try {
    co_await splash::deleteLegacyFile();
  } catch (...) {
  }
  try {
    co_await splash::cleanUpPreferences();
  } catch (...) {
  }
}

QCoro::Task<> launchPopupStep() {
  // After a fresh consent showPrivacyConsent logs the launch and offers the popup itself.
  if (!prefBool(pref::kPrivacyPolicyAgreed)) co_return;
  auto api = backendApi();
  for (int i = 0; i < 120; ++i) {
    // Both halves are needed: a missing "ads" entry means the request has not been seen yet, not
    // that it is over. The wait is at most 120 × 500 ms = 60 s, after which the popup is offered
    // anyway.
    if (api->inFlight.contains(QStringLiteral("ads")) && !api->isInFlight(QStringLiteral("ads")))
      break;
    co_await sleepFor(Milliseconds(500));
  }
  logAnalytics(QStringLiteral("app_launch_custom"));
  offerPopupAd(QStringLiteral("launch"));
}

QCoro::Task<> loadInitData(std::shared_ptr<SplashRun> run, std::vector<ProbeAnswer> hostFailures) {
  if (run->initDataStarted || !run->mounted()) co_return;
  run->initDataStarted = true;
  std::exception_ptr failure;
  try {
    step(QStringLiteral("Load init data from ") + service<HostState>().chosenHost);
    run->advance();
    NodeState& nodes = nodeState();
    UserModel& user = userModel();
    AccessModel& accesses = accessModel();

    std::vector<QCoro::Task<>> requests;
    // Safe to call directly because it captures nothing. The popup step is detached inside it, as
    // its wait of up to a minute would otherwise hold up the loop that awaits the requests.
    auto configThenPopup = []() -> QCoro::Task<> {
      RefreshOptions options;
      options.timeout = kRequestLimit;
      co_await BackendRemoteConfig::refresh(options);
      runGuarded(launchPopupStep());
    };
    requests.push_back(configThenPopup());
    runGuarded(refreshTranslations(std::nullopt, kRequestLimit));

    std::optional<UserRecord> record;
    // Copied by value, because the token is used only after the status refresh, when the model's
    // pointer may no longer be valid.
    if (const UserRecord* current = user.currentUser()) record = *current;
    step(QStringLiteral("Check if user really login"));
    if (user.isSignedIn()) {
      StatusRefreshOptions options;
      options.timeout = kRequestLimit;
      options.sessionRejectionCheck = false;
      QPointer<UserModel> who = &user;
      std::exception_ptr failure;
      try {
        co_await user.refreshStatus(std::move(options));
      } catch (...) {
        failure = std::current_exception();
      }
      // A failed refresh does not stop the load. It signs the user out only if the error is an
      // invalid session and a host is resolved; after any other error the user stays signed in.
      if (!failure) {
        if (who) runGuarded(who->refreshCheckInStatus());
      } else {
        // The session check: only while a host is resolved.
        try {
          if (who && service<HostState>().domainsResolved && isInvalidSessionError(failure)) {
            runGuarded(who->signOut());
            qCDebug(lcScreens).noquote()
                << QStringLiteral("User failed to get user status, user is not logged in");
          }
        } catch (...) {
        }
      }
      step(QStringLiteral("Get user status completed"));
    }
    run->advance();
    runGuarded(deviceSteps()->registerDevice());
    NodeState::LoadOptions nodeOptions;
    nodeOptions.timeout = kRequestLimit;
    // Less than a second counts as no plan time: 999 ms gives false, 1000 ms gives true.
    // runInitSequence disconnects by the same threshold.
    nodeOptions.hasPlanTime = user.remainingPlanTime() >= Milliseconds(1000);
    runGuarded(nodes.loadNodes(nodeOptions));
    if (user.isSignedIn()) {
      requests.push_back(accesses.loadAccesses(
          record ? std::optional<QString>(record->token) : std::nullopt, kRequestLimit));
    } else if (auto c = connection()) {
      runGuarded(c->disconnect());
    }
    step(QStringLiteral("Waiting all requests to host to be completed"));
    // The tasks already run side by side, so waiting in turn costs about as long as the slowest.
    // The first one that throws ends the load and lands in the catch below.
    for (auto& r : requests) co_await std::move(r);
    step(QStringLiteral("All requests to host is completed"));
    run->advance();

    auto c = connection();
    const std::optional<QString> routing =
        service<RemoteConfig>().value(QStringLiteral("default_routing_mode"));
    // The remote default applies only while no split filter is stored, so it does not override an
    // existing choice. "Split" is lowered to "split" and gives "domain_included"; any other word
    // gives an empty filter. This has to follow the loop above, which waits for the config
    // refresh.
    if (c && !c->storedSplitFilter() && routing) {
      c->setSplitFilter(routing->toLower() != QLatin1String("split")
                            ? QString()
                            : QStringLiteral("domain_included"));
      co_await c->applyRoutingMode();
    } else if (c && platform::tunnelCarrier() == platform::TunnelCarrier::Helper) {
      co_await c->applyRoutingMode();
    }
    step(QStringLiteral("Set tunnel global mode state"));
    run->advance();
    co_await openFirstScreen(run, std::move(hostFailures));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The splash stays and shows the failure, with the way on of the host-failure dialog: its
  // retry runs the step again.
  const QString message = errorText(failure);
  step(QStringLiteral("Init data failed: ") + message);
  if (!run->mounted()) co_return;
  run->state->setStatusText(message);
  QStringList messages;
  messages << message;
  const QVariant answer = co_await hostFailureDialog(std::move(messages), false);
  // The type is checked as well because QVariant converts freely: an int 1 would also give
  // toBool() true. Anything but a real true leaves the splash with its message, and
  // initDataStarted stays set.
  if (!(answer.typeId() == QMetaType::Bool && answer.toBool()) || !run->mounted()) co_return;
  step(QStringLiteral("Init data retried"));
  run->initDataStarted = false;
  co_await loadInitData(run, {});
}

QCoro::Task<> runInitSequence(std::shared_ptr<SplashRun> run) {
  co_await setUpNative(run);
  if (!run->mounted()) co_return;

  auto p = prefs();
  const QString now = nowIsoUtc();
  if (p) {
    co_await p->set(pref::kAppLaunchTime, now);
    // True on the first start only, which depends on keepList holding this key: if
    // cleanUpPreferences removed it, every start would count as a first open.
    if (!p->contains(pref::kAppInstallTime)) {
      co_await p->set(pref::kAppInstallTime, now);
      logAnalytics(QStringLiteral("first_open_custom"));
    }
  }

  UserModel& user = userModel();
  auto hostLists = [run]() -> QCoro::Task<> {
    co_await loadHostLists();
    run->hostListsLoaded->set();
  };
  runGuarded(hostLists);
  auto cachedConfig = [run]() -> QCoro::Task<> {
    std::optional<Json> cached;
    try {
      cached = co_await secureStoreReadJson(QStringLiteral("serverConfig"));
    } catch (...) {
    }
    // The cache is read while the host lists still load but applied only after them. An unreadable
    // cache or one that is not a JSON object is passed over.
    co_await run->hostListsLoaded->wait();
    try {
      if (cached && cached->is_object()) co_await BackendRemoteConfig::apply(*cached);
    } catch (...) {
      run->cachedConfigDone->set();
      throw;
    }
    run->cachedConfigDone->set();
  };
  runGuarded(cachedConfig);

  co_await user.ready();
  // With no plan time or no traffic left, a tunnel that is still up is taken down; the call is
  // detached so the start does not wait for it.
  if (user.remainingPlanTime() < Milliseconds(1000) ||
      user.remainingTrafficText() == QLatin1String("0 B")) {
    if (auto c = connection()) runGuarded(c->disconnect());
  }
  step(QStringLiteral("Check user status"));
  run->advance();

  // A trusted root that cannot be added is reported and the start goes on: hosts whose chain
  // needs it fail their probes, which the host-failure dialog then shows.
  std::exception_ptr tlsFailure;
  try {
    installTrustedRoot();
  } catch (...) {
    tlsFailure = std::current_exception();
  }
  if (tlsFailure) {
    const QString key = QStringLiteral("error_app_async");
    const QString event = QStringLiteral("error_app_async");
    co_await reportAppError(key, tlsFailure, event);
  }
  step(QStringLiteral("Legacy device ssl support"));
  run->advance();

  const std::optional<QString> savedHost = storedHost();
  co_await run->cachedConfigDone->wait();

  if (savedHost) {
    // Only an admin, by current or remembered role, keeps a saved host. For others the stored host
    // and brand are removed and the brand goes back to "plenvik", with the theme reapplied only if
    // it differed.
    const bool admin = user.hasRole(QStringLiteral("admin")) ||
                       user.rememberedRoles().contains(QStringLiteral("admin"));
    if (admin) {
      updateTestHubFlag(*savedHost);
      const QString host = *savedHost;
      auto onAnswer = [run, host](const ProbeAnswer& answer) {
        // An answer without the mark leaves domainsResolved false, so the ordinary host resolution
        // below takes over.
        if (!answer.hasMark()) return;
        chooseDomain(host);
        service<HostState>().domainsResolved = true;
        updateTestHubFlag();
        runGuarded(loadInitData(run, {}));
        // The ordinary resolution still runs in the background, but its callback chooses the saved
        // host again, so the admin's host stays. It does not load data, since that has just been
        // started.
        ResolvedCallback again = [host]() -> QCoro::Task<> {
          chooseDomain(host);
          updateTestHubFlag();
          co_return;
        };
        runGuarded([again]() -> QCoro::Task<> { co_await resolveDomains(again, {}, true); });
      };
      co_await probeDomain(host, onAnswer);
    } else {
      if (p) {
        co_await p->remove(pref::kHost);
        co_await p->remove(pref::kBrand);
      }
      AppConfigService& config = service<AppConfigService>();
      if (config.brand() != QLatin1String("plenvik")) {
        config.setBrand(QStringLiteral("plenvik"));
        applyBrandTheme(config.brand());
      }
    }
  }
  step(QStringLiteral("Saved host checked"));

  if (!service<HostState>().domainsResolved) {
    ResolvedCallback onResolved = [run]() -> QCoro::Task<> {
      runGuarded(loadInitData(run, {}));
      co_return;
    };
    FailuresCallback onFailures = [run](std::vector<ProbeAnswer> failures) {
      runGuarded(loadInitData(run, std::move(failures)));
    };
    std::exception_ptr failure;
    try {
      const HostOutcome outcome = co_await resolveDomains(onResolved, onFailures);
      step(QStringLiteral("Host resolution ") + memberName(outcome));
      // Moves to the fastest "zelt" domain only if the resolution did not keep the host, socket
      // hosts are preferred and the chosen host has another mode. If there is no such domain, the
      // choice stands.
      if (outcome != HostOutcome::kept && service<HostState>().preferSocketHosts &&
          apiModeForHost(service<HostState>().chosenHost) != QLatin1String("zelt")) {
        if (auto zelt = fastestZeltDomain()) chooseDomain(*zelt);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const QString key = QStringLiteral("error_app_init");
      const QString event = QStringLiteral("host_get_failed");
      co_await reportAppError(key, failure, event);
    }
    // Covers the case where neither callback started a load, for example after a failed
    // resolution; otherwise initDataStarted makes it return at once.
    co_await loadInitData(run, {});
  }
}

}  // namespace

SplashScreenState::~SplashScreenState() {
  // The call that follows is queued on RootStatus and not on this object, because Qt drops queued
  // calls whose context object has been destroyed.
  dispose();
  // As a separate step: the root keeps animations running until the screen is really gone.
  QMetaObject::invokeMethod(
      &service<RootStatus>(), [] { service<RootStatus>().hideSplash(); }, Qt::QueuedConnection);
}

// A start without a retry advances ten times: four in setUpNative, two in runInitSequence and four
// in loadInitData. So 3 gives 0.3 and 10 gives 1. Retries push the count higher, and 12 gives
// 12/12 = 1, so the bar never overflows. A new step calls for a new divisor.
double SplashScreenState::fractionOf(int progress) {
  return progress / double(std::max(progress, 10));
}

QString SplashScreenState::percentOf(int progress) {
  return QString::number(std::lround(fractionOf(progress) * 100)) + QLatin1Char('%');
}

void SplashScreenState::advanceProgress() {
  if (!isMounted()) return;
  ++progress_;
  qCInfo(lcScreens).noquote() << QStringLiteral("spg %1 %2").arg(progress_).arg(startupStageText());
  Q_EMIT changed();
}

// Has no mounted check of its own, so the watch and loadInitData check before they call it.
void SplashScreenState::setStatusText(const QString& text) {
  statusText_ = text;
  Q_EMIT changed();
}

// Whatever is missing here is deleted by cleanUpPreferences at the next completed start, so a new
// preference that must last has to be added. Losing the privacy key, for one, would bring the
// consent dialog back each time.
const QStringList& SplashScreenState::keepList() {
  static const QStringList keys = [] {
    QStringList k{pref::kVersion.key,
                  pref::kPrivacyPolicyAgreed.key,
                  pref::kTours.key,
                  pref::kAppLaunchTime.key,
                  pref::kNextConfig.key,
                  pref::kStoredNotifications.key,
                  pref::lastRun(QStringLiteral("foreground")).key,
                  pref::lastRun(QStringLiteral("background")).key,
                  pref::lastRun(QStringLiteral("fcm")).key,
                  pref::kLangCode.key,
                  pref::kCountryCode.key,
                  pref::kIpMetaCache.key,
                  pref::kProxyPreferred.key,
                  pref::kDnsMode.key,
                  pref::kGuest.key,
                  pref::kIsNewUser.key,
                  pref::kNeverPurchased.key,
                  pref::kShowSitesOnConnect.key,
                  pref::kSitesStayOpen.key,
                  pref::kBookmarks.key,
                  pref::kDeletedDefaultBookmarkKeys.key,
                  pref::kMigratedBookmarksV3130.key,
                  pref::kHost.key,
                  pref::kBrand.key,
                  pref::kParentalLockEnabled.key,
                  pref::kLastInterstitialAdOpened.key,
                  pref::kAppInstallTime.key,
                  pref::kSplitModeFilter.key,
                  pref::kSplitRouteRules.key,
                  pref::kResetChannel.key,
                  pref::kResetSource.key,
                  pref::kReadInAppMessages.key};
    k << pref::kKeptForLaterFeatures;
    for (PopupId id : kPopupIds) k << pref::popupCount(id).key;
    return k;
  }();
  return keys;
}

void SplashScreenState::init() {
  qCDebug(lcScreens).noquote() << QStringLiteral("App Init");
  run_ = std::make_shared<SplashRun>();
  run_->state = this;
  visits().current = run_;
  logoPath_ = assetUrl(
      resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png")));
  resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/icon.png"));
  std::weak_ptr<SplashRun> weak = run_;
  // Owned by watchOwner instead of the view, so it ticks on after the view is gone, and it holds
  // the run weakly so as not to prolong it. The sequence below takes a strong reference, which is
  // what lets the run outlive the view.
  run_->watchTimer = repeating(Milliseconds(5000), &watchOwner(), [weak] { onWatchTick(weak); });
  // The sequence starts after the first frame.
  auto run = run_;
  singleShot(Milliseconds(0), this,
             [run] { runGuarded(registeredOrDefault<splash::Sequence>()->run(run)); });
}

namespace splash {

// The path is taken by value because a coroutine keeps its parameters over a suspension, while a
// reference could dangle. With retries = 5 there are up to six attempts and five seconds of
// waiting; after that it gives up without an error.
QCoro::Task<> deleteFileWithRetry(QString path, int retries) {
  for (;;) {
    if (!QFile::exists(path)) co_return;
    if (QFile::remove(path)) co_return;
    if (retries <= 0) co_return;
    --retries;
    co_await sleepFor(Milliseconds(1000));
  }
}

QCoro::Task<> deleteLegacyFile() {
  const QString brand = service<AppConfigService>().brand();
  static const QStringList kLegacyNames{QStringLiteral("quorvane.json"),
                                        QStringLiteral("plenvik.json"),
                                        QStringLiteral("tivara.json")};
  const QString name = brand + QStringLiteral(".json");
  // Only the three fixed names: a brand word from the preferences never becomes a path.
  if (!kLegacyNames.contains(name)) co_return;
  std::optional<QString> dir = logDirectory();
  const QString folder =
      dir ? *dir : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // An empty folder would make QDir mean the current working directory, and a file of that name
  // there would be deleted.
  if (folder.isEmpty()) co_return;
  co_await deleteFileWithRetry(QDir(folder).filePath(name));
}

QCoro::Task<> cleanUpPreferences() {
  auto p = prefs();
  if (!p) co_return;
  const QStringList& keep = SplashScreenState::keepList();
  for (const QString& key : p->getKeys()) {
    if (keep.contains(key)) continue;
    // Caught per key, so one that cannot be removed does not keep the rest from going; it is tried
    // again at the next clean-up.
    try {
      co_await p->remove(key);
    } catch (...) {
    }
  }
}

// Not a coroutine itself: it returns the task of runInitSequence, so the Sequence object is not
// needed once the call has returned.
QCoro::Task<> Sequence::run(std::shared_ptr<SplashRun> visit) {
  return runInitSequence(std::move(visit));
}

QCoro::Task<> PassOn::run(std::shared_ptr<SplashRun>) { return finish(); }

std::shared_ptr<SplashRun> currentRun() { return visits().current.lock(); }

// Null without a run, and also when the run lives on after its view, because the QPointer clears
// itself.
SplashScreenState* currentState() {
  auto run = visits().current.lock();
  return run ? run->state.data() : nullptr;
}

// The short form of openFirstScreen's ending. The error report is detached because it cannot be
// awaited inside the handler.
QCoro::Task<> finish() {
  AppRouter& router = service<AppRouter>();
  try {
    openAppLink(router.initialLink(), true);
  } catch (const std::exception& e) {
    runGuarded(reportAppError(QStringLiteral("open_app_link_failed"), QString::fromUtf8(e.what())));
    if (router.rootContext())
      router.goNamed(QStringLiteral("home"), QVariantMap{{QStringLiteral("initialized"), true}});
  }
  if (!router.isInitialized()) router.completeInit();
  installStorageNotice();
  co_return;
}

}  // namespace splash

}  // namespace app

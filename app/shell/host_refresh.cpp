/*
 * Searches for a backend host that answers, reloads the state that hangs on it and tells the user
 * how it went. `refreshHubHosts` takes the running flag and starts the search with two callbacks:
 * one leads through `reloadAfterHostChange` to `reloadHostDependents`, the other to
 * `showHostGetFailed`. A confirmed failure dialog calls `refreshHubHosts` again, so search, dialog
 * and retry form a loop, which needs the flag cleared before the user answers. The steps share
 * `RefreshSettings`, the running flag and the `domainsResolved` mark of `HostState`.
 */
#include "host_refresh.h"

#include "app/core/core_settings.h"

#include "shell_logging.h"
#include "shell_settings.h"

#include "dialogs.h"
#include "local_notifications.h"
#include "router.h"
#include "shell_services.h"
#include "shell_support.h"
#include "state_providers.h"
#include "theme.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/backend/translations.h"
#include "app/core/app_config.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "platform/config/tunnel_carrier.h"

#include <QNetworkInformation>

namespace app {

namespace {

// Whether a refresh runs, held by the locator.
struct HostRefreshRun {
  bool running = false;
};

class PlatformConnectivity final : public ConnectivitySource {
 public:
  QCoro::Task<QString> check() override {
    // Qt has no instance until a backend is loaded, and loading can fail, so the pointer is
    // fetched again and tested below.
    if (!QNetworkInformation::instance())
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) co_return QStringLiteral("other");
    // Only a definite Disconnected counts as no connection. Unknown, Local and Site give "other"
    // like Online, so a platform that cannot tell does not hold up the waiting loop.
    co_return info->reachability() == QNetworkInformation::Reachability::Disconnected
        ? QStringLiteral("none")
        : QStringLiteral("other");
  }
};

std::shared_ptr<PreferenceStore> prefs() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

QString tr(const QString& key) { return service<LocaleModel>().translate(key); }
// The translation, or the empty text when the key is missing.
QString trOrEmpty(const QString& key) {
  return service<LocaleModel>().translate(key, TranslationLookup{.defaultText = QString()});
}

std::shared_ptr<ConnectionService> connection() {
  return ServiceLocator::instance().find<ConnectionService>();
}

bool hasScreen() { return service<AppRouter>().rootContext() != nullptr; }

// The key is taken by value because the coroutine may suspend, and a reference to the caller's
// temporary could then dangle.
QCoro::Task<> removePreference(QString key) {
  if (auto p = prefs()) co_await p->remove(std::move(key));
}

// Builds the translation keys from the mode: "host_get" with success looks up
// "host_get_success_title" and "host_get_success_msg". The dialog is opened without waiting for
// its answer.
void showModeDialog(const QString& mode, bool success) {
  AppDialogOptions o;
  if (success) {
    o.topWidget = kSuccessIconUrl;
  } else {
    o.topWidget = kErrorImageUrl;
    o.titleColour = QColor::fromRgba(kErrorRed);
  }
  o.title = trOrEmpty(
      mode + (success ? QStringLiteral("_success_title") : QStringLiteral("_failed_title")));
  o.message =
      trOrEmpty(mode + (success ? QStringLiteral("_success_msg") : QStringLiteral("_failed_msg")));
  openAppDialog(o);
}

// What one refresh carries across its waits, shared by the callbacks through a shared_ptr. The two
// QPointers turn null when their objects are destroyed during a wait, so they are tested before
// use.
struct RefreshSettings {
  bool hostCheck = true;
  std::optional<QString> extraMessage;
  bool silent = false;
  QPointer<QObject> context;
  QPointer<LoadingDialog> busy;
};

// Runs once a host has answered. It catches its own errors and shows them as a dialog, so a failed
// reload does not reach the caller as an exception.
QCoro::Task<> reloadAfterHostChange(std::shared_ptr<RefreshSettings> settings) {
  const QString mode =
      settings->hostCheck ? QStringLiteral("host_get") : QStringLiteral("brain_reset");
  std::exception_ptr failure;
  try {
    co_await removePreference(pref::kHost.key);
    AppConfigService& config = service<AppConfigService>();
    // Taken before the brand is reset below, since `reloadHostDependents` compares it with the
    // brand then in force to decide whether to register the secure store's options again.
    const QString brandBefore = config.brand();
    if (!settings->hostCheck) {
      if (config.brand() != QLatin1String("plenvik")) {
        config.setBrand(QStringLiteral("plenvik"));
        applyBrandTheme(config.brand());
      }
      // The disconnect is started and not awaited, so the reload goes on while the tunnel closes.
      if (auto c = connection()) runGuarded(c->disconnect());
    }
    HostReloadOptions reload;
    reload.brandBefore = brandBefore;
    reload.resetTips = !settings->hostCheck;
    co_await reloadHostDependents(reload);
    // Closed before the navigation and the result dialogs, so that the busy indicator does not
    // cover them. Later calls to close on the same handle do no harm.
    if (settings->busy) settings->busy->close();

    if (!settings->hostCheck && service<AppRouter>().shellNavigator()->depth() > 0) {
      service<AppRouter>().goNamed(QStringLiteral("home"));
      service<AppRouter>().closeAllDialogs();
    }
    const bool agreed = isPrivacyPolicyAgreed();
    // A silent refresh with an agreed policy has nothing to show and skips the wait for a screen.
    if (!settings->silent || !agreed) {
      // Waits for a root context for up to 60 × 500 ms = 30 s. The sleep comes first, so even a
      // ready screen waits half a second. Without a screen after that, both dialogs are left out.
      for (int i = 0; i < 60; ++i) {
        co_await sleepFor(Milliseconds(500));
        if (hasScreen()) break;
      }
      if (!settings->silent && hasScreen()) showModeDialog(mode, true);
      if (!agreed) {
        co_await sleepFor(Milliseconds(1000));
        if (hasScreen()) {
          const bool answer =
              co_await showPrivacyPolicyDialog(tr(QStringLiteral("privacy_policy_contents")));
          co_await recordPrivacyConsent(answer);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  qCDebug(lcShell).noquote() << QStringLiteral("host reload failed: ") + errorText(failure);
  if (settings->busy) settings->busy->close();
  // With `hostCheck` set and `domainsResolved` true a host was found, so a failed reload is only
  // logged. The failure dialog is left for a brand reset, or for a check whose host is not marked
  // as resolved.
  if (!settings->silent && (!settings->hostCheck || !service<HostState>().domainsResolved) &&
      settings->context)
    showModeDialog(mode, false);
}

}  // namespace

// The order matters: the configuration comes before the brand test, and the stored user before the
// nodes and plans that use its plan time and token. Translations start early, run beside the user
// steps and are awaited at the end.
QCoro::Task<> reloadHostDependents(HostReloadOptions options) {
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  NodeState& nodes = nodeState();
  UserModel& user = userModel();
  AccessModel& accesses = accessModel();

  backendApi()->clearFetchMarks();
  const RefreshOutcome configured = co_await BackendRemoteConfig::refresh();
  if (options.raiseConfigFailure && configured.failed()) std::rethrow_exception(configured.failure);

  if (config->brand() != options.brandBefore) {
    auto& locator = ServiceLocator::instance();
    // The options are already registered under the old brand, so the locator must accept a
    // replacement first.
    locator.setAllowReassignment(true);
    locator.registerSingleton(makeSecureStoreOptions());
    if (config->brand() == QLatin1String("plenvik")) {
      co_await removePreference(pref::kBrand.key);
    } else if (auto p = prefs()) {
      co_await p->set(pref::kBrand, config->brand());
    }
  }

  std::vector<QCoro::Task<>> tasks;
  tasks.push_back(refreshTranslations());
  std::optional<UserRecord> record = co_await user.loadStoredUser();
  if (user.isSignedIn()) {
    StatusRefreshOptions statusOptions;
    // This function judges a refused session itself, in the test after the catch.
    statusOptions.sessionRejectionCheck = false;
    // The user model may go away during the status request, so the sign-out goes through a pointer
    // that turns null with it.
    QPointer<UserModel> who = &user;
    std::exception_ptr failure;
    try {
      co_await user.refreshStatus(std::move(statusOptions));
    } catch (...) {
      failure = std::current_exception();
    }
    // Only a refused session signs the user out; a network error keeps the user.
    if (failure && who && service<HostState>().domainsResolved && isInvalidSessionError(failure)) {
      // Dropped together with the sign-out, so that the refused token is not passed on to
      // `loadAccesses`.
      record.reset();
      runGuarded(who->signOut());
    }
  }
  NodeState::LoadOptions nodeOptions;
  // Less than a full second counts as no plan time: 999 ms gives false, 1000 ms gives true.
  nodeOptions.hasPlanTime = user.remainingPlanTime() >= Milliseconds(1000);
  runGuarded(nodes.loadNodes(nodeOptions));
  if (user.isSignedIn()) {
    std::optional<QString> token = record ? std::optional<QString>(record->token) : std::nullopt;
    tasks.push_back(accesses.loadAccesses(token, std::nullopt));
  }
  if (options.resetTips) {
    co_await removePreference(pref::kHideRouteModeTip.key);
    co_await removePreference(pref::kHideDnsModeTip.key);
  }
  for (auto& t : tasks) co_await std::move(t);
}

ConnectivitySource& connectivitySource() {
  return serviceOr<ConnectivitySource, PlatformConnectivity>();
}

QCoro::Task<NetworkWait> waitForNetworkConnection() {
  const NetworkWait wait = co_await deviceSteps()->waitForNetwork();
  co_return wait;
}

// Up to ten checks with a 2 s sleep after each failed one, so `down` is reported after about 20 s.
// `upAtOnce` is kept apart from `back` because `showHostGetFailed` searches again only when the
// connection returned during the wait.
QCoro::Task<NetworkWait> DeviceSteps::waitForNetwork() {
  for (int i = 0; i < 10; ++i) {
    QString state;
    try {
      state = co_await connectivitySource().check();
    } catch (...) {
      // A check that throws counts as no connection and goes on to the sleep below. The sleep
      // stands outside the handler because C++ does not allow co_await inside one.
      state = QStringLiteral("none");
    }
    if (state != QLatin1String("none"))
      co_return i == 0 ? NetworkWait::upAtOnce : NetworkWait::back;
    co_await sleepFor(Milliseconds(2000));
  }
  co_return NetworkWait::down;
}

// A missing store or a failed read counts as not agreed, so in doubt the consent dialog is shown
// again.
bool isPrivacyPolicyAgreed() {
  auto p = prefs();
  if (!p) return false;
  try {
    return p->get(pref::kPrivacyPolicyAgreed);
  } catch (...) {
    return false;
  }
}

QCoro::Task<bool> showPrivacyPolicyDialog(QString text) {
  QVariantMap properties{
      {QStringLiteral("title"), tr(QStringLiteral("privacy_policy_title"))},
      {QStringLiteral("confirmLabel"), tr(QStringLiteral("privacy_policy_agree"))},
      {QStringLiteral("policyText"), text},
      {QStringLiteral("html"), looksLikeHtml(text)}};
  RouteEntry* entry = service<AppRouter>().showDialog(
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/PrivacyPolicyDialog.qml")), properties, false,
      true);
  const QVariant answer = co_await entry->result();
  // A dismissal gives no result, which is not a bool and so counts as refusal. The type is tested
  // because toBool would also turn a non-empty text such as "share" into true.
  co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
}

// A refusal is not stored, so the next refresh that reaches the consent step asks again.
QCoro::Task<> recordPrivacyConsent(bool answer) {
  if (!answer) co_return;
  if (auto p = prefs()) {
    co_await p->set(pref::kPrivacyPolicyAgreed, true);
  }
}

bool hostRefreshRunning() { return service<HostRefreshRun>().running; }

QCoro::Task<> refreshHubHosts(bool hostCheck, std::optional<QString> extraMessage, bool silent) {
  // Held across the waits: the refresh ends in the world where it began.
  std::shared_ptr<HostRefreshRun> run = heldService<HostRefreshRun>();
  // A second caller returns at once and does not wait for the running refresh. No co_await may
  // come between this test and setting the flag, or two refreshes could both pass.
  if (run->running) co_return;
  QObject* context = service<AppRouter>().rootContext();
  if (!context) co_return;
  run->running = true;
  auto settings = std::make_shared<RefreshSettings>();
  settings->hostCheck = hostCheck;
  settings->extraMessage = extraMessage;
  settings->silent = silent;
  settings->context = context;
  QPointer<LoadingDialog> busy = new LoadingDialog(&service<AppRouter>());
  settings->busy = busy;
  // The task is not awaited: it completes when the dialog closes, which happens only after the
  // search below.
  if (!silent) busy->show(settings->context);
  // Cleared before the search so that an earlier success is not mistaken for this one.
  // `showHostGetFailed` reads it after its silent retry.
  service<HostState>().domainsResolved = false;
  std::exception_ptr failure;
  try {
    ResolvedCallback onResolved = [settings]() -> QCoro::Task<> {
      co_await reloadAfterHostChange(settings);
    };
    FailuresCallback onFailures = [silent, extraMessage](std::vector<ProbeAnswer> failures) {
      // Started without awaiting: the dialog stays open until the user answers, and its retry
      // would return at once if this refresh still held the flag.
      if (!silent) runGuarded(showHostGetFailed(std::move(failures), extraMessage));
    };
    co_await resolveDomains(onResolved, onFailures);
  } catch (...) {
    // The error is kept until the flag is cleared and the busy handle closed. Leaving with the
    // flag set would block later refreshes.
    failure = std::current_exception();
  }
  run->running = false;
  if (busy) {
    busy->close();
    busy->deleteLater();
  }
  if (failure) std::rethrow_exception(failure);
}

// Collects one message per failure and offers the repair if at least one of them is a connection
// error. An empty list shows nothing.
QCoro::Task<> showHostGetFailed(std::vector<ProbeAnswer> failures,
                                std::optional<QString> extraMessage, bool waitForConnection) {
  if (failures.empty()) co_return;
  bool networkError = false;
  QStringList messages;
  for (const ProbeAnswer& f : failures) {
    const ErrorMap error = f.error();
    messages << error.text("message").value_or(QString());
    if (!networkError && error.raw && isConnectionError(error.raw)) networkError = true;
  }
  const bool offerRepair = networkError && networkRepairOffered();
  if (extraMessage && !extraMessage->isEmpty()) messages << *extraMessage;
  // The network came back after the failures: the search runs again silently. A network that
  // was up at the first look saw the failures happen, and searching the same silent hosts again
  // would only double the wait; then, as when the search finds none or the network stays
  // down, the user is told and offered the retry instead of a home screen that looks online.
  if (waitForConnection && co_await waitForNetworkConnection() == NetworkWait::back) {
    co_await refreshHubHosts(true, std::nullopt, true);
    if (service<HostState>().domainsResolved) {
      co_await deviceSteps()->registerDevice();
      co_return;
    }
  }
  // The waits above can outlast the screen, so it is looked for again before the dialog opens.
  if (!hasScreen()) co_return;
  const QVariant answer = co_await hostFailureDialog(messages, offerRepair);
  co_await hostFailureDialogClosed(answer, offerRepair);
}

QCoro::Task<QVariant> hostFailureDialog(QStringList messages, bool offerRepair) {
  AppDialogOptions o;
  o.topWidget = kErrorImageUrl;
  o.title = tr(QStringLiteral("host_get_failed_title"));
  o.titleColour = QColor::fromRgba(kErrorRed);
  // The first message becomes the main text and the rest follow as extra lines: of three messages,
  // one goes here and two below. An empty list gives an empty text and no extra lines.
  o.message = messages.value(0);
  o.extraMessages = messages.mid(1);
  o.dismissLabel = offerRepair
                       ? tr(QStringLiteral("repair_network"))
                       : service<LocaleModel>().translateFirst({QStringLiteral("retry_hosts_check"),
                                                                QStringLiteral("popup_dismiss")});
  o.extraWidgetProperties.insert(QStringLiteral("repair"), offerRepair);
  const QVariant answer = co_await showAppDialog(o);
  co_return answer;
}

QCoro::Task<> hostFailureDialogClosed(QVariant answer, bool offerRepair) {
  // Only the button's true goes on to repair or retry; closing the dialog in another way ends the
  // loop here.
  if (!(answer.typeId() == QMetaType::Bool && answer.toBool())) co_return;
  QPointer<QObject> context = service<AppRouter>().rootContext();
  if (!context) co_return;
  std::optional<QString> extra;
  if (offerRepair) {
    const bool repaired = co_await runNetworkRepair(context, true);
    // The search runs again even after a failed repair. This text travels with it and appears as
    // the last line if the hosts fail once more.
    if (!repaired) extra = trOrEmpty(QStringLiteral("repair_network_fail_msg"));
  }
  // The retry button retries (the search runs again, visibly).
  co_await refreshHubHosts(true, extra, false);
}

QCoro::Task<bool> runNetworkRepair(QPointer<QObject> context, bool quiet) {
  // The local pointer keeps the service alive while the repair is awaited.
  auto repair = ServiceLocator::instance().find<NetworkRepairService>();
  if (!repair) co_return false;
  const bool repaired = co_await repair->repairNetwork(context, quiet);
  co_return repaired;
}

bool networkRepairOffered() {
  return platform::tunnelCarrier() == platform::TunnelCarrier::Helper &&
         ServiceLocator::instance().find<NetworkRepairService>() != nullptr;
}

}  // namespace app

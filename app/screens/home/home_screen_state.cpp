/*
 * Drives the home screen: it turns connection changes, taps and returns to the foreground into a
 * status word, an image, notices and prompts. onConnectionChanged compares the connection with the
 * values last seen and recomputes what depends on them. A tap goes through decideTap to
 * toggleConnection, which marks the screen busy, awaits runToggle and clears the mark in
 * finishToggle. resume runs its own chain of refreshes. The screen can be destroyed during a wait,
 * so the coroutines hold a QPointer to it and test that before using it again.
 */
#include "home_screen_state.h"

#include "app/content/content_settings.h"
#include "app/shell/shell_settings.h"

#include "screens_logging.h"
#include "screens_settings.h"

#include "app/backend/host_choice.h"
#include "app/backend/host_state.h"
#include "app/content/tours/feature_tour.h"
#include "app/core/analytics.h"
#include "app/core/async.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/backend_view.h"
#include "app/shell/menus.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "channel_reset.h"
#include "home_services.h"
#include "platform/config/tunnel_carrier.h"

#include "app/backend/remote_config.h"
#include "app/shell/host_refresh.h"
#include "app/shell/shell_services.h"

#include <QGuiApplication>

namespace app {

namespace {

// Analytics is optional: with no service registered the event is dropped.
void logAnalytics(const QString& name, Json parameters = Json::object()) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name, std::move(parameters));
}

qint64 msSince(const QDateTime& t) { return t.msecsTo(clock().now()); }

// Whether the navigation list of the theme (the menu regions with the default theme, the bottom
// navigation with the others), through its nested lists, routes to the popular sites.
bool containsTopSites(const QVariantList& list) {
  for (const QVariant& v : list) {
    // An entry is either a plain list, searched directly, or a map that may carry a route and a
    // "children" list. Anything else converts to an empty map and matches nothing.
    if (v.typeId() == QMetaType::QVariantList) {
      if (containsTopSites(v.toList())) return true;
      continue;
    }
    const QVariantMap m = v.toMap();
    if (normalizeRouteName(m.value(QStringLiteral("route")).toString()) ==
        QLatin1String("topSites"))
      return true;
    if (m.contains(QStringLiteral("children")) &&
        containsTopSites(m.value(QStringLiteral("children")).toList()))
      return true;
  }
  return false;
}

bool menusContainTopSites() {
  AppMenus& menus = service<AppMenus>();
  return containsTopSites(AppTheme::current().isTivaraFamily() ? menus.bottomNavItems()
                                                               : menus.menuRegions());
}

}  // namespace

// The toggle time starts at construction, so the first tap has a time to be measured against.
HomeScreenState::HomeScreenState(QObject* parent)
    : ScreenState(parent), connection_(homeConnection()), lastToggleAt_(clock().now()) {}

// Disposed here, while the members still exist, because the registered cleanups use the timer and
// the connection.
HomeScreenState::~HomeScreenState() { dispose(); }

void HomeScreenState::init() {
  const auto listener =
      connect(&connection_, &HomeConnection::changed, this, &HomeScreenState::onConnectionChanged);
  onDispose([listener] { QObject::disconnect(listener); });
  onDispose(connection_.listen());
  qCInfo(lcScreens).noquote() << QStringLiteral("cs");
  // A failed access check of the host is asked again; still failing, the screen says so.
  if (connection_.hasAccessError()) {
    QPointer<HomeScreenState> self(this);
    auto recheck = [self]() -> QCoro::Task<> {
      if (!self) co_return;
      // Taken before the wait, since self may be null once the coroutine resumes.
      HomeConnection& connection = self->connection_;
      co_await connection.initAccess();
      if (self && self->isMounted() && connection.hasAccessError())
        homePrompts().showAccessError(self, connection.accessCode());
    };
    runGuarded(recheck);
  }
  // The starting values for the comparisons in onConnectionChanged; without them a first
  // notification that changed nothing could pass for a change.
  tunnelUpSeen_ = connection_.tunnelUp();
  internetStateSeen_ = connection_.internetState();
  reconnectingSeen_ = connection_.reconnecting();
  chooseConnectionImage();
  updateStatusWord();
  // A connection made later starts the timer from onConnectionChanged.
  if (connection_.isConnected()) startUserRefreshTimer();
  // While no backend host is resolved, its resolution is retried every 60 s.
  startHostRetryTimer(this);
  onDispose([this] {
    if (userRefreshTimer_) userRefreshTimer_->stop();
    delete userRefreshTimer_;
    userRefreshTimer_ = nullptr;
  });
  // Coming back to the foreground runs the resume checks.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const auto resumed = connect(app, &QGuiApplication::applicationStateChanged, this,
                                 [this](Qt::ApplicationState state) {
                                   if (state == Qt::ApplicationActive) onResumed();
                                 });
    onDispose([resumed] { QObject::disconnect(resumed); });
  }
  // Each view model the screen shows follows the texts, the user and the nodes; the page's
  // feature tour is asked for again whenever they change (it shows once, when it is due).
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &HomeScreenState::statusChanged);
  connect(&userModel(), &UserModel::changed, this, &HomeScreenState::statusChanged);
  // It captures nothing, so each connection can hold its own copy; with this screen as the context
  // object those connections end when it is destroyed.
  auto askForTour = [] { requestFeatureTour(QStringLiteral("home")); };
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, askForTour);
  connect(&userModel(), &UserModel::changed, this, askForTour);
  // So does coming back to the page (after the tours' reset, which opens it again).
  connect(&service<AppRouter>(), &AppRouter::locationChanged, this, [askForTour] {
    if (service<AppRouter>().currentLocation() == AppRouter::locationOf(QStringLiteral("home")))
      askForTour();
  });
  // The connections above react only to later changes, so the first request is made here.
  askForTour();
  // After the first frame: the expiry notice, the home notice, the channel and source check and
  // the update check.
  singleShot(Milliseconds(0), this, [this] {
    // The timer fires from the event loop, by which time the screen may already be unmounted.
    if (!isMounted()) return;
    HomeFirstFrameTasks tasks;
    tasks.showExpiryNotice = [self = QPointer<HomeScreenState>(this)] {
      if (self) self->showExpiryNotice();
    };
    tasks.showHomeNoticePopup = [self = QPointer<QObject>(this)] {
      runGuarded(showHomeNoticePopup(self));
    };
    runHomeFirstFrameTasks(tasks);
  });
}

void HomeScreenState::showExpiryNotice() {
  UserModel& users = userModel();
  if (!users.isSignedIn() || !users.currentUser()) return;
  // Whole days, rounded down: 7 days and 20 hours count as 7 and still show the notice, 8 days do
  // not. A paid plan with less than a day left shows 0.
  const qint64 days = users.remainingPlanTime().count() / 86400000;
  // A user record without a type counts as free and gets no notice.
  const QString type =
      users.currentUser()->type.isEmpty() ? QStringLiteral("free") : users.currentUser()->type;
  if (days > 7 || type == QLatin1String("free")) return;
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("days"), QString::number(days)}};
  expiryNotice_ = service<LocaleModel>().translate(QStringLiteral("expiry_notice"), lookup);
  Q_EMIT expiryNoticeChanged();
  // The notice clears itself after 10 seconds.
  singleShot(Milliseconds(10000), this, [this] {
    expiryNotice_.clear();
    Q_EMIT expiryNoticeChanged();
  });
}

QString HomeScreenState::statusText() const {
  return service<LocaleModel>().translateFirst(statusTextKeys());
}

bool HomeScreenState::connected() const { return statusWord_ == QLatin1String("connected"); }

bool HomeScreenState::internetUnverified() const {
  // This holds only when a failed check leaves the tunnel up. It reads the values last seen, which
  // is why onConnectionChanged signals a status change even when the word stays the same.
  return tunnelUpSeen_ && internetStateSeen_ < 0 && !connection_.disconnectOnInternetFailure();
}

QStringList HomeScreenState::statusTextKeys() const {
  StatusKeyInputs in;
  in.statusWord = statusWord_;
  in.modeTextKey = connection_.routingModeTextKey();
  in.globalMode = connection_.isGlobalMode();
  in.usesProxy = connection_.usesProxy();
  in.extensionPresent = platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension;
  // The qualifier is needed because the member of the same name hides the free function.
  return app::statusTextKeys(in);
}

// Derives the word from the connection plus busy_ and direction_, so those two must be set first.
// It signals only when the word changes; callers that changed something else emit the signal
// themselves.
void HomeScreenState::updateStatusWord() {
  StatusInputs in;
  in.reconnecting = connection_.reconnecting();
  in.tunnelUp = connection_.tunnelUp();
  in.busy = busy_;
  in.direction = direction_;
  in.isConnected = connection_.isConnected();
  in.internetState = connection_.internetState();
  in.packetTunnel = platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension;
  const QString word = statusWordFor(in);
  if (word == statusWord_) return;
  statusWord_ = word;
  qCDebug(lcScreens) << "status" << word;
  Q_EMIT statusChanged();
}

void HomeScreenState::chooseConnectionImage() {
  // The mode and theme are recorded here so that onConnectionChanged can tell when the picture is
  // out of date.
  globalModeSeen_ = connection_.isGlobalMode();
  themeSeen_ = currentThemeWord();
  // In global mode the file name is "connection_global.png", otherwise "connection.png". If no
  // such asset is found the image address is left empty.
  const QString tmpl = QStringLiteral("assets/images/themes/{{theme}}/connection") +
                       (globalModeSeen_ ? QStringLiteral("_global") : QString()) +
                       QStringLiteral(".png");
  const std::optional<QString> path = resolveAsset(tmpl);
  connectionImage_ = path ? assetUrl(*path) : QString();
  Q_EMIT imageChanged();
}

void HomeScreenState::onConnectionChanged() {
  if (!isMounted()) return;
  const bool tunnelUp = connection_.tunnelUp();
  const int internet = connection_.internetState();
  const bool reconnecting = connection_.reconnecting();
  if (tunnelUp != tunnelUpSeen_ || internet != internetStateSeen_ ||
      reconnecting != reconnectingSeen_) {
    // Must be read before the seen values are overwritten below.
    const bool wasUpAndFailing = tunnelUpSeen_ && internetStateSeen_ < 0;
    tunnelUpSeen_ = tunnelUp;
    internetStateSeen_ = internet;
    reconnectingSeen_ = reconnecting;
    updateStatusWord();
    Q_EMIT statusChanged();
    if (connection_.isConnected()) {
      // Starting it again restarts the 60 seconds, so each such change while connected puts the
      // next refresh off.
      startUserRefreshTimer();
    } else {
      if (userRefreshTimer_) userRefreshTimer_->stop();
      // Tells a failure from a wanted disconnect: an error is shown only if the tunnel was up with
      // a negative internet state, is now down, and the setting to disconnect on failure is on. A
      // tunnel that was working goes down without a prompt.
      if (wasUpAndFailing && !tunnelUp && connection_.disconnectOnInternetFailure())
        showConnectionError();
    }
  }
  // Tested apart from the tunnel values, because the mode or theme can change while those stay the
  // same.
  if (globalModeSeen_ != connection_.isGlobalMode() || themeSeen_ != currentThemeWord())
    chooseConnectionImage();
}

void HomeScreenState::onResumed() {
  if (isMounted()) runGuarded(resume());
}

// Runs its steps in sequence, so a slow one delays those after it. The notice timer and, without
// the packet-tunnel back end, the status refresh run alongside.
QCoro::Task<> HomeScreenState::resume() {
  QPointer<HomeScreenState> self(this);
  // The home notice, 300 ms on, while home is on top and no notice is showing.
  singleShot(Milliseconds(300), this, [this] {
    AppRouter& router = service<AppRouter>();
    const RouteEntry* top = router.rootNavigator()->top();
    // A dialog on the root navigator covers home even though the path is still "/". No top entry
    // counts as no dialog.
    const bool homeOnTop = router.currentPath() == QLatin1String("/") && !(top && top->isDialog());
    if (isMounted() && homeOnTop && !noticeShowing_)
      runGuarded(showHomeNoticePopup(QPointer<QObject>(this)));
  });
  HomeConnection& connection = connection_;
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  // The wake-up ad, unless an interstitial ad was what took the application away.
  bool interstitial = false;
  if (prefs) {
    // A failed read leaves the flag false, so the ad is offered.
    try {
      interstitial = prefs->get(pref::kLastInterstitialAdOpened);
    } catch (const std::exception&) {
    }
  }
  if (interstitial) {
    // Cleared so that the mark suppresses the ad for this return only.
    co_await prefs->set(pref::kLastInterstitialAdOpened, false);
    if (!self) co_return;
  } else {
    offerPopupAd(QStringLiteral("wakeup"));
  }
  // The launch time, renewed when missing, unreadable or a minute old.
  if (prefs) {
    std::optional<QDateTime> launched;
    try {
      if (auto text = prefs->find(pref::kAppLaunchTime)) {
        const QDateTime t = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (t.isValid()) launched = t;
      }
    } catch (const std::exception&) {
    }
    // An age of 59,999 ms keeps the stored time, 60,000 ms renews it. A read that throws leaves
    // launched empty and renews it too.
    if (!launched || launched->msecsTo(clock().now()) >= 60000) {
      const QString now = clock().now().toUTC().toString(Qt::ISODateWithMs);
      co_await prefs->set(pref::kAppLaunchTime, now);
      if (!self) co_return;
    }
  }
  // The tunnel's status; with the packet-tunnel back end a tunnel found down has its access
  // checked again (at most once a second).
  QCoro::Task<> statusRefresh = connection.refreshOnResume();
  // Awaited here because the tunnelUp test below needs the refreshed state; the other branch reads
  // nothing from it and lets it run on.
  if (platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension) {
    co_await std::move(statusRefresh);
    if (!self) co_return;
    if (!connection.tunnelUp() && !accessRecheckPending_) {
      // Stays set during the check and for one second after it, so returns in quick succession do
      // not stack up checks. A failed check is swallowed so that the timer clearing the flag still
      // starts.
      accessRecheckPending_ = true;
      try {
        co_await connection.initAccess();
      } catch (const std::exception&) {
      }
      if (!self) co_return;
      singleShot(Milliseconds(1000), this, [this] { accessRecheckPending_ = false; });
    }
  } else {
    runGuarded(std::move(statusRefresh));
  }
  // Read before the refresh and not again: if the host is resolved only now, the user and
  // configuration refreshes below are left out of this resume.
  const bool hostResolved = service<HostState>().domainsResolved;
  if (!hostResolved) {
    co_await refreshHubHosts(true, std::nullopt, true);
    if (!self) co_return;
  }
  logAnalytics(QStringLiteral("app_open"));
  if (isMounted() && hostResolved) {
    UserModel& users = userModel();
    // Under one second counts as used up. It is measured before the status refresh, so the
    // disconnect rests on the plan time known so far.
    const bool timeUsedUp = users.remainingPlanTime() < std::chrono::seconds(1);
    if (connection.tunnelUp() && timeUsedUp) {
      co_await connection.disconnect();
      if (!self) co_return;
    }
    if (users.isSignedIn()) {
      StatusRefreshOptions options;
      // With the time used up, a status older than 15 seconds is too old, against 5 minutes
      // otherwise, so a renewed plan is noticed sooner.
      options.maxAge = Milliseconds(timeUsedUp ? 15000 : 300000);
      try {
        co_await users.refreshStatus(std::move(options));
      } catch (...) {
        // The user model has reported it.
      }
      if (!self) co_return;
    }
    RefreshOptions config;
    config.maxAge = Milliseconds(60000);
    co_await BackendRemoteConfig::refresh(config);
    if (!self) co_return;
    const std::optional<QDateTime> nextCheckIn = users.nextCheckInTime();
    // A check-in time that is due now or already past is asked for again; with none known nothing
    // is sent.
    if (nextCheckIn && *nextCheckIn <= clock().now()) {
      co_await users.refreshCheckInStatus();
      if (!self) co_return;
    }
  }
  if (!isMounted()) co_return;
  scheduleDomainCheck();
  startHostRetryTimer(this);
}

void HomeScreenState::startUserRefreshTimer() {
  // The timer is created and connected once and later calls only restart it. Connecting again on
  // each call would run several refreshes per timeout.
  if (!userRefreshTimer_) {
    userRefreshTimer_ = clock().createTimer(this);
    connect(userRefreshTimer_, &ClockTimer::timeout, this, [this] {
      if (isMounted()) runGuarded(connection_.periodicRefresh());
    });
  }
  userRefreshTimer_->stop();
  userRefreshTimer_->start(Milliseconds(60000));
}

void HomeScreenState::showConnectionError() {
  if (!isMounted()) return;
  QString code = connection_.lastErrorCode();
  if (code.isEmpty()) code = QStringLiteral("N/A");
  homePrompts().showConnectionError(this, code);
}

void HomeScreenState::onConnectPressed() {
  const UserRecord* user = userModel().currentUser();
  TapInputs in;
  in.signedIn = userModel().isSignedIn();
  in.user = user;
  in.planTimeLeft = userModel().remainingPlanTime();
  in.msSinceLastToggle = msSince(lastToggleAt_);
  switch (decideTap(in)) {
    case TapOutcome::Toggle: {
      // The pop-up ad of the region "connect" once the toggle has ended.
      auto toggleThenAd = [](QPointer<HomeScreenState> self) -> QCoro::Task<> {
        co_await self->toggleConnection();
        if (self) offerPopupAd(QStringLiteral("connect"));
      };
      runGuarded(toggleThenAd(QPointer<HomeScreenState>(this)));
      break;
    }
    case TapOutcome::Debounced:
      qCDebug(lcScreens) << "tap dropped within 100 ms of the last toggle";
      break;
    case TapOutcome::OfferGuest:
      runGuarded(homePrompts().offerGuestMode(QPointer<QObject>(this), true));
      break;
    case TapOutcome::AccountRequired:
      runGuarded(homePrompts().showAccountRequired(QPointer<QObject>(this)));
      break;
  }
}

void HomeScreenState::onLoginPressed() {
  // Without a user, or with less than a second of plan time, guest mode is offered; a user with
  // time left gets the status prompt.
  if (!userModel().currentUser() || userModel().remainingPlanTime() < std::chrono::seconds(1))
    runGuarded(homePrompts().offerGuestMode(QPointer<QObject>(this), false));
  else
    runGuarded(homePrompts().showGuestStatusPrompt(QPointer<QObject>(this)));
}

// Sets the fields only; the caller must then update the word and signal the change.
void HomeScreenState::setBusy(bool busy, ToggleDirection direction) {
  busy_ = busy;
  direction_ = direction;
}

QCoro::Task<> HomeScreenState::toggleConnection() {
  // The busy mark is set before the first wait, so a second call during a running toggle ends
  // here.
  if (busy_) co_return;
  ++toggleCount_;
  const bool connecting = !connection_.tunnelUp();
  setBusy(true, connecting ? ToggleDirection::Connect : ToggleDirection::Disconnect);
  // Set directly, so that the tap shows at once, before the connection reports anything.
  statusWord_ = connecting ? QStringLiteral("connecting") : QStringLiteral("disconnecting");
  Q_EMIT statusChanged();
  QPointer<HomeScreenState> self(this);
  // Exceptions stop here so that finishToggle still runs; otherwise busy_ would stay set and block
  // later toggles.
  try {
    co_await runToggle();
  } catch (const std::exception& e) {
    qCWarning(lcScreens) << "connect action failed:" << e.what();
  }
  if (!self) co_return;
  finishToggle();
  // Reports the direction that was asked for, not whether it succeeded.
  Q_EMIT toggleFinished(connecting);
}

void HomeScreenState::endBeforePrompt() {
  // The action will not connect: while its prompt is up the word is the tunnel's own again
  // ("disconnected"), not the "connecting" of the tap.
  setBusy(false, ToggleDirection::None);
  // One signal in either case: updateStatusWord sends it when the word changes, and otherwise it
  // is sent here because the busy mark changed.
  const QString before = statusWord_;
  updateStatusWord();
  if (statusWord_ == before) Q_EMIT statusChanged();
}

// The mark is cleared first because the word is derived from it. This also runs after
// endBeforePrompt, where clearing it again does no harm.
void HomeScreenState::finishToggle() {
  setBusy(false, ToggleDirection::None);
  updateStatusWord();
  Q_EMIT statusChanged();
  // Taken at the end, so the debounce counts from when the action or its prompt finished, not from
  // the tap.
  lastToggleAt_ = clock().now();
}

// One pass in the direction the tunnel calls for. Connecting goes through the user status, the
// plan, the node, the connect itself and the internet verification, and each can end it early. The
// busy mark is left to the caller, except before a prompt.
QCoro::Task<> HomeScreenState::runToggle() {
  QPointer<HomeScreenState> self(this);
  HomeConnection& connection = connection_;
  if (connection.tunnelUp()) {
    logAnalytics(QStringLiteral("connection_click"), Json{{"type", "off"}});
    co_await connection.disconnect();
    logAnalytics(QStringLiteral("connection_off"));
    co_return;
  }
  logAnalytics(QStringLiteral("connection_click"), Json{{"type", "on"}});
  UserModel& users = userModel();
  if (users.isSignedIn()) {
    std::optional<QString> nodeText = connection.selectedNodeText();
    // Awaited before the plan check so that the check sees the refreshed user.
    co_await connection.refreshUserStatus(nodeText);
    if (!self) co_return;
  }
  // The plan check needs the server's word on the plan: only once a backend host is chosen.
  if (service<HostState>().domainsResolved) {
    const UserRecord* user = users.currentUser();
    // Either limit ends the attempt: under one second of plan time, or traffic used up.
    if (users.remainingPlanTime() < std::chrono::seconds(1) || trafficExhausted(user)) {
      logAnalytics(QStringLiteral("connection_cancel"), Json{{"type", "plan expired"}});
      if (self && isMounted()) {
        const bool signedIn = users.isSignedIn();
        // Must come before the prompt is awaited, or the screen would show "connecting" for as
        // long as the prompt is open.
        endBeforePrompt();
        const QPointer<QObject> context(this);
        QVariant result = co_await homePrompts().showPlanExpired(context, signedIn);
        if (self) openPlanUpgradeTarget(this, result);
      }
      co_return;
    }
  }
  // A connect needs a node record to connect to, not only a selection map.
  if (!connection.hasSelectedNode()) {
    logAnalytics(QStringLiteral("connection_cancel"), Json{{"type", "invalid node"}});
    if (self && isMounted()) {
      endBeforePrompt();
      // A missing user is passed to the node page as "free".
      const QString type = users.currentUser() ? users.currentUser()->type : QStringLiteral("free");
      const QPointer<QObject> context(this);
      const bool go = co_await homePrompts().showNoLocation(context);
      if (go && self)
        homePrompts().openRoute(this, QStringLiteral("nodes"),
                                QVariantMap{{QStringLiteral("type"), type}});
    }
    co_return;
  }
  co_await connection.prepare();
  if (!self) co_return;
  const std::optional<QString> code = co_await connection.connect();
  if (!self) co_return;
  // No code or "0" means the connect was accepted; anything else is an error.
  if (code && *code != QLatin1String("0")) {
    showConnectionError();
    co_return;
  }
  logAnalytics(QStringLiteral("connection_on"));
  // The wait for the internet verification (a failure disconnects), on the connection's change
  // notifications and bounded: a host that keeps reporting the tunnel up after the verification
  // gave up must not hold the action (and the busy mark) for ever.
  const std::function<bool()> verificationEnded = [&connection] {
    return connection.state() != ConnectionService::State::Up ||
           !connection.disconnectOnInternetFailure();
  };
  const bool ended = co_await waitUntil(&connection, &HomeConnection::changed, verificationEnded,
                                        kInternetWaitLimit);
  if (!self) co_return;
  const bool waitTimedOut = !ended;
  // An ended wait alone proves nothing, since a failed verification ends it too by taking the
  // tunnel down; hence the second test.
  if (!waitTimedOut && connection.isConnected()) {
    if (!service<HostState>().domainsResolved) service<BackendView>().refreshHubHosts(true);
    // The popular-sites panel, when the theme's navigation offers it and the user wants it.
    const bool showSites = [] {
      auto prefs = ServiceLocator::instance().find<PreferenceStore>();
      // Without a preference store the panel counts as wanted.
      return !prefs || prefs->get(pref::kShowSitesOnConnect);
    }();
    if (showSites && isMounted() && menusContainTopSites()) {
      logAnalytics(QStringLiteral("topSites"));
      homePrompts().pushRoute(this, QStringLiteral("topSites"),
                              QVariantMap{{QStringLiteral("afterConnect"), true}});
    }
    co_return;
  }
  // Reached when the wait ran out or when the tunnel is no longer connected; the log tells the two
  // apart, while the user gets the same prompt.
  qCWarning(lcScreens) << (waitTimedOut ? "internet verification did not end in time"
                                        : "tunnel not connected after connect");
  showConnectionError();
}

}  // namespace app

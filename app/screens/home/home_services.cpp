/*
 * Supplies the home screen's connection and prompt objects and runs the guest flow behind its
 * connect and login controls. Each lookup prefers a registered object over the defaults held by
 * the locator, so the connection it returns can change once start-up has made the tunnel service.
 * The prompts build translated dialogs, and those with an answer are coroutines that hand it back
 * to the caller. Guest mode goes from the configuration check through the offer, the session and
 * the node list to an optional connect. The screen can vanish during a wait, so its context
 * travels as a QPointer that is tested along the way.
 */
#include "home_services.h"

#include "app/account/account_settings.h"

#include "app/account/guest_session.h"
#include "app/account_centre/account_prompts.h"
#include "app/backend/remote_config.h"
#include "app/connection/connection_service.h"
#include "app/connection/node_state_service.h"
#include "app/core/app_config.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/backend_view.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "home_screen_state.h"
#include "tunnel_home_connection.h"

#include <QColor>

namespace app {

namespace {

// Until the connection folder registers its own: the core's connection service for the state,
// the disconnect and the refreshes; no node record, and a connect that the host cannot take
// ("1000": no helper link).
class StandInHomeConnection final : public HomeConnection {
 public:
  StandInHomeConnection() {
    if (auto service = ServiceLocator::instance().find<ConnectionService>()) {
      service_ = service;
      QObject::connect(service.get(), &ConnectionService::changed, this, &HomeConnection::changed);
    }
  }
  bool tunnelUp() const override { return service_ && service_->tunnelUp(); }
  int internetState() const override { return service_ ? service_->internetState() : 0; }
  // A check with no result yet (0) already counts as connected; a negative state or a tunnel that
  // is down does not.
  bool isConnected() const override { return tunnelUp() && internetState() >= 0; }
  bool reconnecting() const override { return false; }
  bool isGlobalMode() const override { return service_ ? service_->isGlobalMode() : true; }
  bool usesProxy() const override { return false; }
  QString routingModeTextKey() const override {
    return isGlobalMode() ? QStringLiteral("global_tun")
                          : QStringLiteral("split_tun_domain_excluded");
  }
  bool disconnectOnInternetFailure() const override { return false; }
  QString lastErrorCode() const override { return lastError_; }
  bool hasSelectedNode() const override {
    // A "selected" key that holds a null value counts as no selection.
    const QVariantMap s = nodeState().selection();
    return s.contains(QStringLiteral("selected")) && !s.value(QStringLiteral("selected")).isNull();
  }
  std::optional<QString> selectedNodeText() const override { return std::nullopt; }
  QCoro::Task<> disconnect() override {
    if (service_) co_await service_->disconnect();
  }
  QCoro::Task<> refreshUserStatus(std::optional<QString>) override {
    StatusRefreshOptions options;
    options.timeout = Milliseconds(10000);
    // A refresh that throws is swallowed, so the awaiting caller carries on just as it would after
    // a successful one.
    try {
      co_await userModel().refreshStatus(std::move(options));
    } catch (...) {
      // The user model has reported it.
    }
  }
  QCoro::Task<> prepare() override { co_return; }
  QCoro::Task<std::optional<QString>> connect() override {
    // The code is stored as well as returned, so that lastErrorCode() agrees with the result of
    // the call.
    lastError_ = QStringLiteral("1000");
    co_return QStringLiteral("1000");
  }
  QCoro::Task<> periodicRefresh() override {
    if (userModel().isSignedIn()) {
      StatusRefreshOptions options;
      // A status up to 300,000 ms (5 minutes) old is accepted here. The catch below also keeps a
      // failed user refresh from skipping the tunnel refresh that follows it.
      options.maxAge = Milliseconds(300000);
      try {
        co_await userModel().refreshStatus(std::move(options));
      } catch (...) {
        // The user model has reported it.
      }
    }
    if (service_) co_await service_->refreshStatus(std::nullopt, false, true);
  }

 private:
  std::shared_ptr<ConnectionService> service_;
  QString lastError_;
};

// Callers list their keys from the specific to the general, so a code without a text of its own
// falls back to the common message.
QString tr1(const QStringList& keys, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translateFirst(keys, lookup);
}

}  // namespace

namespace {
// The home's own objects where none is registered, held by the locator: the adapter over the
// connection folder's service (made again when that service is another), the stand-in before
// it exists, and the prompts.
struct HomeDefaults {
  std::shared_ptr<TunnelHomeConnection> adapter;
  StandInHomeConnection standIn;
  HomePrompts prompts;
};
}  // namespace

HomeConnection& homeConnection() {
  if (auto registered = ServiceLocator::instance().find<HomeConnection>()) return *registered;
  HomeDefaults& defaults = service<HomeDefaults>();
  // The connection folder's service, once the start-up has made it.
  if (auto connection = TunnelConnectionService::instance()) {
    // An adapter is bound to one service object. Comparing addresses detects a replaced service,
    // and the new adapter then takes the place of the old one in the defaults.
    if (!defaults.adapter || &defaults.adapter->service() != connection.get())
      defaults.adapter = std::make_shared<TunnelHomeConnection>(connection);
    return *defaults.adapter;
  }
  return defaults.standIn;
}

HomePrompts& homePrompts() {
  if (auto registered = ServiceLocator::instance().find<HomePrompts>()) return *registered;
  return service<HomeDefaults>().prompts;
}

void openPlanUpgradeTarget(QObject* context, const QVariant& result) {
  if (!context) return;
  // The type test has to come first: QVariant turns a string such as "share" into true, so
  // toBool() alone would send that answer to the store. An empty result matches neither branch and
  // leaves the user where they are.
  if (result.typeId() == QMetaType::Bool && result.toBool())
    navigate(QStringLiteral("store"), context);
  else if (result.toString() == QLatin1String("share"))
    navigate(QStringLiteral("share"), context);
}

void HomePrompts::showConnectionError(QObject*, const QString& code) {
  // Code "1000" asks for "connection_error_1000_title" first and "connection_failed_title" second.
  // The code is also passed as a placeholder to the message, so the general text can still name
  // it.
  const QString title = tr1({QStringLiteral("connection_error_") + code + QStringLiteral("_title"),
                             QStringLiteral("connection_failed_title")});
  const QString message = tr1({QStringLiteral("connection_error_") + code + QStringLiteral("_msg"),
                               QStringLiteral("connection_failed_msg")},
                              Placeholders{{QStringLiteral("error_code"), code}});
  openAppDialog(errorDialog(title, message));
}

void HomePrompts::showAccessError(QObject*, const QString& code) {
  AppDialogOptions o =
      noticeDialog(tr1({QStringLiteral("vpn_access_error_") + code + QStringLiteral("_title"),
                        QStringLiteral("vpn_access_error_title")}),
                   {tr1({QStringLiteral("vpn_access_error_") + code + QStringLiteral("_msg"),
                         QStringLiteral("vpn_access_error_msg")},
                        Placeholders{{QStringLiteral("error_code"), code}})});
  openAppDialog(o);
}

QCoro::Task<bool> HomePrompts::showNoLocation(QPointer<QObject>) {
  AppDialogOptions o = noticeDialog(tr1({QStringLiteral("no_location_title")}),
                                    {tr1({QStringLiteral("no_location_msg")})});
  o.titleColour = QColor::fromRgba(kNoticeYellow);
  o.dismissLabel = tr1({QStringLiteral("no_location_msg_button")});
  const QVariant result = co_await showAppDialog(std::move(o));
  // Only a real bool counts as the button; a dialog closed with an empty or differently typed
  // result gives false.
  co_return result.typeId() == QMetaType::Bool&& result.toBool();
}

QCoro::Task<QVariant> HomePrompts::showPlanExpired(QPointer<QObject> context, bool signedIn) {
  // A guest gets the guest key followed by the plain one, a signed-in user the plain key alone.
  // The plain key is therefore the last entry in both cases, which the button fallback below
  // relies on.
  const auto keys = [&](const char* guest, const char* plain) {
    QStringList k;
    if (!signedIn) k << QString::fromLatin1(guest);
    k << QString::fromLatin1(plain);
    return k;
  };
  ShareAndEarnOptions options;
  options.titleColour = QColor::fromRgba(kNoticeYellow);
  options.title = tr1(keys("guest_plan_expired_title", "plan_expired_title"));
  options.message = tr1(keys("guest_plan_expired_msg", "plan_expired_msg"));
  // The dismiss button's key: the first of the list that the table holds.
  const QStringList buttonKeys = keys("guest_plan_expired_button", "plan_expired_button");
  options.dismissKey = buttonKeys.last();
  // A translation equal to its own key means that the table lacks it. If neither key is found, the
  // plain key set above stays.
  for (const QString& k : buttonKeys)
    if (service<LocaleModel>().translate(k) != k) {
      options.dismissKey = k;
      break;
    }
  QVariant result = co_await showShareAndEarnDialog(context, options);
  co_return result;
}

// The namespace qualifier is needed: without it the name would resolve to this member, which would
// then call itself without end. The guest status prompt below is qualified for the same reason.
QCoro::Task<> HomePrompts::showAccountRequired(QPointer<QObject> context) {
  co_await app::showAccountRequired(context);
}

namespace {

// The value is read at each call and not cached, so asking before and after a configuration
// refresh can give different answers.
bool remoteFlag(const char* key) {
  return isTruthy(service<BackendView>().remoteValue(QString::fromLatin1(key)));
}

// The guest session's busy dialog of a home screen; one guest request at a time.
struct GuestProgress {
  QPointer<LoadingDialog> dialog;
};
QPointer<LoadingDialog>& guestProgress() { return service<GuestProgress>().dialog; }

// The dialog is created without a parent, so it is released here, with deleteLater() putting the
// deletion off until the event loop runs. Clearing the shared pointer lets the next guest request
// start.
void closeGuestProgress() {
  if (QPointer<LoadingDialog>& d = guestProgress()) {
    d->close();
    d->deleteLater();
  }
  guestProgress() = nullptr;
}

// After a started session: the node list, and without a choice the background test of the
// first free region.
QCoro::Task<> prepareGuestNodes() {
  // Another kind of node state has no list to load, so the preparation ends without an error.
  ConnectionNodeState* ns = dynamic_cast<ConnectionNodeState*>(&nodeState());
  if (!ns) co_return;
  LoadNodesOptions options;
  options.reprobe = true;
  co_await ns->loadNodes(options);
  // An existing choice is kept, and a test that is already running is not joined by a second one.
  if (!ns->selection().isEmpty() || ns->testing) co_return;
  const RegionNodes free = ns->catalogue.enabled.value(QStringLiteral("free"));
  // Regions are tried in catalogue order: with the order A, B, C and free nodes in B and C, only B
  // is tested. Returning right after that test also means that the loop never resumes over a
  // catalogue that may have changed during the wait.
  for (const QString& region : ns->catalogue.regionOrder) {
    if (!free.contains(region)) continue;
    const QList<NodePtr> list = free.value(region);
    const QString freeType = QStringLiteral("free");
    const QPointer<QObject> noContext;
    co_await ns->testRegion(freeType, region, list, noContext, true);
    co_return;
  }
}

QCoro::Task<> startGuestMode(QPointer<QObject> context, bool connectAfter) {
  offerPopupAd(QStringLiteral("guest"));
  if (!context) co_return;
  if (guestProgress() && !guestProgress()->isClosed()) co_return;  // one request at a time
  // The flag is checked again because the offer may have stayed open for a long time since it was
  // last read.
  if (!remoteFlag("guest_mode_status")) {
    co_await showGuestModeOff();
    co_return;
  }
  auto* dialog = new LoadingDialog();
  guestProgress() = dialog;
  dialog->open();
  // C++ does not allow co_await inside a catch handler, so the handlers only note the outcome and
  // the refusal is recorded and shown after the try block.
  QString failure;
  bool failed = false;
  try {
    co_await app::startGuestSession(userModel());
  } catch (const SessionEnded&) {
    failed = true;  // shown as a refusal without a text
  } catch (const std::exception& e) {
    failed = true;
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // The busy dialog is closed before the context test, so it also goes away when the screen has
    // gone in the meantime.
    closeGuestProgress();
    if (!context) co_return;
    const QString message = co_await recordGuestSessionRefused(failure);
    if (!context) co_return;
    co_await showGuestModeFailed(context, message);
    co_return;
  }
  if (!context) {
    closeGuestProgress();
    co_return;
  }
  // A QCoro task starts running when it is created, so the nodes load while the session start is
  // being recorded. Only a following connect waits for them; otherwise the success message does
  // not depend on the list.
  QCoro::Task<> nodes = prepareGuestNodes();
  co_await recordGuestSessionStarted();
  if (connectAfter) co_await nodes;
  closeGuestProgress();
  if (!context) co_return;
  if (connectAfter) {
    // The context is a plain QObject, so the connect happens only if it really is the home screen;
    // any other context ends the flow quietly.
    if (auto* home = qobject_cast<HomeScreenState*>(context.data()))
      co_await home->toggleConnection();
  } else {
    co_await showGuestModeSuccess();
  }
}

}  // namespace

// With guest mode on, the offer appears for a first-time guest, or for a returning one if repeats
// are allowed. Otherwise a returning guest who only pressed login gets the status prompt, while
// one who wanted to connect is told that an account is required.
QCoro::Task<> HomePrompts::offerGuestMode(QPointer<QObject> context, bool connectAfter) {
  bool on = remoteFlag("guest_mode_status");
  if (on) {
    // A fresh look at the configuration before the offer (fetched only when stale).
    LoadingDialog busy;
    busy.open();
    co_await BackendRemoteConfig::refresh();
    busy.close();
    on = remoteFlag("guest_mode_status");
  }
  const bool repeat = remoteFlag("guest_mode_repeat_status");
  // Without a preference store the user counts as never having been a guest, so the offer is not
  // held back.
  bool hadGuest = false;
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>())
    hadGuest = prefs->get(pref::kGuest);
  if (!context) co_return;
  if (on && (!hadGuest || repeat)) {
    const QVariant choice = co_await showGuestModeOffer(context);
    if (context && choice.toString() == QLatin1String("guest"))
      co_await startGuestMode(context, connectAfter);
    co_return;
  }
  // A set repeat flag can only get this far when guest mode is off, since with both on the offer
  // above has already returned.
  if (repeat || connectAfter) {
    co_await app::showAccountRequired(context);
  } else if (userModel().currentUser() && !userModel().isSignedIn()) {
    co_await showGuestStatusPrompt(context);
  } else {
    co_await app::showAccountRequired(context);
  }
}

QCoro::Task<> HomePrompts::showGuestStatusPrompt(QPointer<QObject> context) {
  co_await app::showGuestStatusPrompt(context);
}

void HomePrompts::pushRoute(QObject* context, const QString& route, const QVariantMap& extra) {
  NavigateOptions o;
  o.extra = extra;
  navigate(route, context ? context : service<AppRouter>().rootContext(), o);
}

// Differs from pushRoute() only in the go flag. Both fall back to the router's root context, so a
// caller without a screen can still navigate.
void HomePrompts::openRoute(QObject* context, const QString& route, const QVariantMap& extra) {
  NavigateOptions o;
  o.go = true;
  o.extra = extra;
  navigate(route, context ? context : service<AppRouter>().rootContext(), o);
}

}  // namespace app

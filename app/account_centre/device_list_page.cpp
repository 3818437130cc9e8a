/*
 * Lists the account's tokens as device rows and removes them, in one of two modes chosen by
 * login_. With a login callback the rows come from the route argument and an unbind passes the
 * token's id to that callback; without one the page follows the user model, loads the rows through
 * refreshStatus and has tokens deleted itself. tokens_ is the one source of the rows, and changes
 * to it are followed by rowsChanged. The callback must be set before init(), which connects to the
 * user model only when there is none.
 */
#include "device_list_page.h"

#include "account_prompts.h"
#include "rewards_common.h"
#include "user_model.h"

#include "app/account/account_operations.h"
#include "app/account/qr_sign_in.h"
#include "app/backend/api_client.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/clock.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <QUrl>

namespace app {

namespace {

QString text(const QString& key) { return service<LocaleModel>().translate(key); }

// Absent and null members both read as empty text. Ids and devices are compared in this text form
// throughout the page.
QString member(const Json& map, const char* key) {
  const Json& v = memberOf(map, key);
  return v.is_null() ? QString() : textForm(v);
}

bool hasMember(const Json& map, const char* key) { return !memberOf(map, key).is_null(); }

QString thisDevice() { return service<AppConfigService>().deviceId; }

}  // namespace

DeviceListPageState::DeviceListPageState(QObject* parent) : ScreenState(parent) {}

DeviceListPageState::~DeviceListPageState() { dispose(); }

QVariantList DeviceListPageState::tokenArgument() const { return jsonToVariant(tokens_).toList(); }

void DeviceListPageState::setTokenArgument(const QVariantList& tokens) {
  Json list = Json::array();
  for (const QVariant& v : tokens) {
    if (v.typeId() != QMetaType::QVariantMap && v.typeId() != QMetaType::QVariantHash) {
      // A list that is not a list of maps is ignored.
      list = Json::array();
      break;
    }
    list.push_back(variantToJson(v));
  }
  // Replaced in either case, so an unusable argument leaves the page without rows rather than with
  // the earlier ones.
  tokens_ = list;
  Q_EMIT rowsChanged();
}

void DeviceListPageState::setLogin(const QVariant& login) {
  // The validity of login_ is the mode switch, so a value that is not a callback means the normal
  // mode.
  login_ = isCallback(login) ? login : QVariant();
  Q_EMIT modeChanged();
}

void DeviceListPageState::setView(QObject* view) {
  view_ = view;
  Q_EMIT modeChanged();
}

bool DeviceListPageState::deviceLimitMode() const { return login_.isValid(); }

bool DeviceListPageState::qrTilesShown() const {
  // wasSignedIn_ holds what userChanged() last saw, not the model's state at this moment.
  return !deviceLimitMode() && wasSignedIn_ && isQrLoginEnabled();
}

void DeviceListPageState::openQrPage(const QString& route) {
  if (route != QLatin1String("qrLoginScanner") && route != QLatin1String("qrLoginDisplay")) return;
  runGuarded(runQrPage(route));
}

QCoro::Task<> DeviceListPageState::runQrPage(QString route) {
  QPointer<DeviceListPageState> self(this);
  AppRouter& router = service<AppRouter>();
  Navigator* navigator = router.navigatorOf(view_ ? view_.data() : static_cast<QObject*>(this));
  if (!navigator) co_return;
  router.pushNamed(route);
  // Read straight after the push, with no wait between. The name test makes sure that the page
  // awaited below is the one asked for and not whatever was on top before.
  QPointer<RouteEntry> opened = navigator->top();
  if (!opened || opened->name() != route) co_return;
  co_await opened->result();
  // The devices may have changed while the QR page was open, so the rows are loaded again,
  // provided a user is still signed in.
  if (self && self->isMounted() && userModel().isSignedIn()) self->refresh();
}

bool DeviceListPageState::statusLoading() const {
  auto api = ServiceLocator::instance().find<ApiClient>();
  return api && api->inFlight.value(kUserStatusKey, false);
}

QVariantMap DeviceListPageState::rowOf(const Json& token) {
  QVariantMap row;
  row.insert(QStringLiteral("id"), member(token, "id"));
  row.insert(QStringLiteral("device"), member(token, "device"));
  row.insert(QStringLiteral("title"), hasMember(token, "device_name")
                                          ? member(token, "device_name")
                                          : text(QStringLiteral("unknown_device")));
  row.insert(QStringLiteral("model"), member(token, "device_model"));
  row.insert(QStringLiteral("platformLine"),
             hasMember(token, "platform") ? text(member(token, "platform")) + QLatin1Char(' ') +
                                                member(token, "device_os_version")
                                          : QString());
  const std::optional<QDateTime> lastUsed = hasMember(token, "last_used")
                                                ? parseServerDateTime(member(token, "last_used"))
                                                : std::nullopt;
  // A missing or unreadable time and one before 2000-01-01 local time count as unknown. A value in
  // 1970 therefore selects "device_last_used_unavailable" instead of showing that date.
  const bool unavailable =
      !lastUsed || *lastUsed < QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
  TranslationLookup lookup;
  lookup.params.insert(
      QStringLiteral("last_used"),
      lastUsed ? lastUsed->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString());
  lookup.defaultText = QString();
  row.insert(QStringLiteral("lastUsedLine"),
             service<LocaleModel>().translate(
                 QStringLiteral("device_last_used") +
                     (unavailable ? QStringLiteral("_unavailable") : QString()),
                 lookup));
  row.insert(QStringLiteral("current"), member(token, "device") == thisDevice());
  // A mark the page itself puts into the token while an unbind runs; anything but a boolean true
  // reads as not loading.
  const Json& loading = memberOf(token, "loading");
  row.insert(QStringLiteral("loading"), loading.is_boolean() && loading.get<bool>());
  return row;
}

QVariantList DeviceListPageState::rows() const {
  QVariantList out;
  for (const Json& t : tokens_) out << rowOf(t);
  return out;
}

void DeviceListPageState::init() {
  if (deviceLimitMode()) return;
  QPointer<DeviceListPageState> self(this);
  connect(&userModel(), &UserModel::changed, this, [self] {
    if (self) self->userChanged();
  });
  // Someone already signed in, or signed out, causes no signal, so the present state is handled
  // once by hand.
  userChanged();
}

void DeviceListPageState::userChanged() {
  if (deviceLimitMode() || !isMounted()) return;
  AppUserModel& users = appUserModel();
  const bool signedIn = users.isSignedIn();
  // Set by the step from signed out to signed in and kept until a load starts. If the freshness
  // test below refuses now, the next user change tries again.
  needsRefresh_ = needsRefresh_ || (!wasSignedIn_ && signedIn);
  wasSignedIn_ = signedIn;
  Q_EMIT rowsChanged();
  if (signedIn) {
    FreshnessOptions fresh;
    fresh.useServerStamp = false;
    if (needsRefresh_ && backendApi()->needsRefresh(kUserStatusKey, fresh)) {
      // Cleared before the load, whose own user changes can come back into this method and would
      // otherwise start another.
      needsRefresh_ = false;
      refresh();
    }
    return;
  }
  // Several user changes before the timer fires lead to one prompt.
  if (promptScheduled_) return;
  promptScheduled_ = true;
  // After the current frame: the prompt stands in for this page.
  QPointer<DeviceListPageState> self(this);
  singleShot(Milliseconds(0), this, [self] {
    if (!self) return;
    // Reset so that a later sign-out can prompt again.
    self->promptScheduled_ = false;
    QPointer<QObject> context =
        self->view_ ? self->view_.data() : static_cast<QObject*>(self.data());
    runGuarded(showAccountRequired(context, true));
  });
}

void DeviceListPageState::refresh() {
  runGuarded(loadDevices());
  Q_EMIT rowsChanged();
}

QCoro::Task<> DeviceListPageState::loadDevices() {
  QPointer<DeviceListPageState> self(this);
  StatusRefreshOptions o;
  o.devices = true;
  std::exception_ptr failure;
  try {
    const UserRecord record = co_await appUserModel().refreshStatus(o);
    if (!self) co_return;
    // The whole list is replaced, loading marks included. Tokens that are not an array give an
    // empty list.
    self->tokens_ = record.tokens.is_array() ? record.tokens : Json::array();
    Q_EMIT self->rowsChanged();
    co_return;
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->isMounted()) co_return;
  const QString message =
      failureMessage(failure).value_or(text(QStringLiteral("unexpected_error")));
  // A list that could not be loaded closes the page after the dialog, while a failed unbind leaves
  // it open.
  co_await self->showError(std::nullopt, message, true);
}

void DeviceListPageState::setRowLoading(const QString& tid, bool loading) {
  // Found by id, since positions may have shifted if the list was reloaded during a wait.
  for (Json& t : tokens_)
    if (member(t, "id") == tid) t["loading"] = loading;
  Q_EMIT rowsChanged();
}

void DeviceListPageState::unbind(int row) {
  if (row < 0 || row >= static_cast<int>(tokens_.size())) return;
  Json& token = tokens_[static_cast<size_t>(row)];
  token["loading"] = true;
  Q_EMIT rowsChanged();
  // Id and device are copied out before the coroutine starts, because `token` refers into tokens_,
  // which may be replaced while it runs.
  const QString tid = member(token, "id");
  const QString device = member(token, "device");
  runGuarded(runUnbind(row, tid, device));
  // Records the request, whatever its outcome; the type tells the two modes apart.
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("device_unbind"),
                        Json{{"type", deviceLimitMode() ? "max reached" : "user action"}});
}

QCoro::Task<> DeviceListPageState::runUnbind(int row, QString tid, QString device) {
  Q_UNUSED(row);
  QPointer<DeviceListPageState> self(this);
  if (deviceLimitMode()) {
    invokeCallback(login_, QVariantList{tid});
    // The callback may have closed the page, hence the test before the mark is taken off.
    if (self && self->isMounted()) self->setRowLoading(tid, false);
    co_return;
  }
  AppUserModel& users = appUserModel();
  // Unbinding the device in use is a sign-out, which leaves no row to update here.
  if (device == thisDevice()) {
    co_await users.signOut();
    co_return;
  }
  bool failed = false;
  try {
    co_await deleteToken(users, tid);
  } catch (...) {
    // A session that ended with it fails the unbind too.
    failed = true;
  }
  if (!self || !self->isMounted()) co_return;
  if (failed) {
    // The row stays, and without its loading mark it can be tried again.
    self->setRowLoading(tid, false);
    const QString title = text(QStringLiteral("unbind_error_title"));
    co_await self->showError(title, std::nullopt, false);
    co_return;
  }
  // Built from the list as it is after the wait. With ids a, b and c, unbinding b keeps a and c,
  // and the device count below becomes 2.
  Json kept = Json::array();
  for (const Json& t : self->tokens_)
    if (member(t, "id") != tid) kept.push_back(t);
  self->tokens_ = kept;
  // The user may have been signed out during the wait, and then there is no record to correct.
  if (users.user()) {
    UserRecord record = *users.user();
    record.deviceCount = static_cast<qint64>(kept.size());
    users.setUser(std::move(record));
    // Notified after the record is set, so that listeners read the new count.
    users.notifyListeners();
  }
  Q_EMIT self->rowsChanged();
}

QCoro::Task<> DeviceListPageState::showError(std::optional<QString> title,
                                             std::optional<QString> message, bool closeAfter) {
  QPointer<DeviceListPageState> self(this);
  AppDialogOptions o;
  o.topWidget = kErrorImageUrl;
  o.titleColour = QColor::fromRgba(kErrorRed);
  o.title = std::move(title);
  o.message = std::move(message);
  co_await showAppDialog(std::move(o));
  // The page may have gone while the dialog was up, so it is tested again before closing.
  if (closeAfter && self && self->isMounted()) self->closePage();
}

void DeviceListPageState::closePage() { closePageOf(view_); }

}  // namespace app

/*
 * Sends the check-in request, folds the counters of its answers into the user record and drives
 * the card that starts it. requestCheckIn turns one backend call into data or an exception; the
 * AppUserModel methods add the token, apply counters and signal changes; CheckInButtonState
 * surrounds them with the sign-in test, the configuration switch and the dialogs. Accepted and
 * refused check-ins both pass through applyCheckInStatus, so the card reads its numbers from the
 * record alone. The success callback runs inside AppUserModel::checkIn, either from the status
 * refresh or, if that fails before reporting, from the check-in answer itself.
 */
#include "check_in.h"

#include "account_centre_logging.h"
#include "account_prompts.h"
#include "user_model.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include <QPointer>

#include <algorithm>

namespace app {

namespace {

QString text(const QString& key, const Placeholders& params = {}) {
  TranslationLookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}
QString firstText(const QStringList& keys, const Placeholders& params = {}) {
  TranslationLookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translateFirst(keys, lookup);
}

// An absent number becomes empty text, not "0", so a message does not claim a count that is
// unknown.
QString numberText(const std::optional<qint64>& n) { return n ? QString::number(*n) : QString(); }

// The value is 1 for a counted check-in and 0 for a failed one. A missing type is sent as JSON
// null, and without an analytics service the event is dropped.
void logCheckIn(int value, const std::optional<QString>& type) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("check_in"),
                        Json{{"value", value}, {"type", type ? Json(toStd(*type)) : Json()}});
}

}  // namespace

std::optional<QDateTime> checkInTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::optional<QDateTime> t = parseServerTime(toQString(value));
  // The year is taken in UTC so that the device's time zone plays no part. A parsed 0001-01-01
  // 00:00 UTC has year 1 and gives none.
  if (!t || t->toUTC().date().year() <= 1) return std::nullopt;
  return t;
}

QCoro::Task<Json> requestCheckIn(QString token, bool skip) {
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/checkin"),
                                   QStringLiteral("/light/dispatch/v2?cmd=checkin"));
  RequestOptions options;
  options.params = Json{{"token", toStd(token)}, {"skip_checkin", skip}};
  auto client = backendApi();
  const ApiResult result = co_await client->request(path, options);
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  // Data that is not an object becomes an empty one. With `skip` that empty object is the answer;
  // without it no "ok" is found and the call ends as a refusal with no fields.
  Json data = result.data().is_object() ? result.data() : Json::object();
  const Json& status = memberOf(data, "status");
  if (skip || (status.is_string() && status.get_ref<const std::string&>() == "ok")) co_return data;
  // The refusal carries its counters and times: the error map is the data
  // itself.
  ErrorMap map;
  // `status` refers into `data`, so it must not be read after this move.
  map.fields = std::move(data);
  throw ApiException::fromErrorMap(map);
}

// --- the user model's check-in
// --------------------------------------------------------------

std::optional<QDateTime> AppUserModel::nextCheckInTime() const { return nextCheckInRefetch_; }

// Counters are taken over only when a user is present and all three are integers; a partial answer
// leaves the record as it was. This method does not emit changed(), so callers signal after it.
void AppUserModel::applyCheckInStatus(const Json& answer) {
  const Json& device = memberOf(answer, "current_device_checkin_count");
  const Json& own = memberOf(answer, "current_user_checkin_count");
  const Json& limit = memberOf(answer, "total_checkin_limit");
  if (user_ && device.is_number_integer() && own.is_number_integer() && limit.is_number_integer()) {
    // The higher of the two counts applies: 2 on the device and 3 for the user, with a limit of 5,
    // is stored as 3 of 5.
    const qint64 count = std::max(device.get<qint64>(), own.get<qint64>());
    // Unchanged numbers skip the write, so repeated status answers do not store the record again.
    if (user_->checkedInCount != count || user_->checkInLimit != limit.get<qint64>()) {
      user_->checkedInCount = count;
      user_->checkInLimit = limit.get<qint64>();
      // The counters are part of the stored record.
      QPointer<AppUserModel> self(this);
      runGuarded([self, stored = user_]() -> QCoro::Task<> {
        if (self) co_await self->storeUser(stored);
      });
    }
  }
  // Independent of the counters above. An answer without a usable time keeps the earlier one.
  if (auto next = checkInTime(memberOf(answer, "status_refetch_time"))) nextCheckInRefetch_ = next;
}

QCoro::Task<> AppUserModel::refreshCheckInStatus() {
  // The sign-in test also protects the reads of user_ further down.
  if (!service<HostState>().domainsResolved || !isSignedIn()) co_return;
  std::shared_ptr<BackendApiClient> client = api();
  FreshnessOptions fresh;
  // One second of tolerated age absorbs a burst of triggers while still letting later ones ask the
  // backend.
  fresh.maxAge = Milliseconds(1000);
  fresh.useServerStamp = false;
  if (!client || !client->needsRefresh(kCheckInStatusKey, fresh)) co_return;
  // Set before the wait so that other callers can see the request running. The catch below
  // swallows every exception, so the flag is cleared on both outcomes.
  client->setInFlight(kCheckInStatusKey, true);
  QPointer<AppUserModel> self(this);
  // Copied before the wait, because user_ may be another user, or none, when the answer comes.
  const std::optional<QString> uid = user_->uid;
  std::optional<Json> answer;
  try {
    answer = co_await requestCheckIn(user_->token, true);
    // Marked after success only; a failed request leaves the key unmarked for the next trigger.
    client->markFetched(kCheckInStatusKey);
  } catch (...) {
    // Silent: the next trigger tries again.
  }
  // The shared pointer keeps the client alive here even if the user model has gone.
  client->setInFlight(kCheckInStatusKey, false);
  // An answer for another user than the current one is not applied.
  if (!answer || !self || !self->user_ || self->user_->uid != uid) co_return;
  self->applyCheckInStatus(*answer);
  Q_EMIT self->changed();
}

// Throws when the check-in itself fails or the session ends. Once the check-in is accepted, any
// other failure of the status refresh is logged if it came before the callback, and the answer is
// still returned.
QCoro::Task<Json> AppUserModel::checkIn(std::function<void(const Json&)> onCheckedIn) {
  QPointer<AppUserModel> self(this);
  const QString token = user_ ? user_->token : QString();
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await requestCheckIn(token, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!self) std::rethrow_exception(failure);
    // The model's error handling decides which exception the caller sees; with the model gone, the
    // branch above passes on the raw one.
    std::rethrow_exception(self->handleApiError(failure));
  }
  if (!self) co_return answer;
  bool reported = false;
  StatusRefreshOptions options;
  options.result = answer;
  // `reported` is captured by reference and lives in this coroutine's frame, so the callback must
  // not be called after refreshStatus has ended.
  options.onSuccess = [&reported, onCheckedIn](const Json& result) {
    reported = true;
    if (onCheckedIn) onCheckedIn(result);
  };
  try {
    co_await self->refreshStatus(options);
  } catch (const SessionEnded&) {
    // An ended session is passed on rather than treated as a missing status, so the caller does
    // not report a success.
    throw;
  } catch (...) {
    // The check-in was counted: its answer still says so, although the status
    // that follows it could not be fetched (the next refresh brings it).
    failure = std::current_exception();
  }
  // If the callback already ran, a later failure must not run it again: the card would show its
  // success dialog twice.
  if (failure && !reported) {
    qCInfo(lcAccountCentre).noquote() << "status after check-in failed:" << errorText(failure);
    if (onCheckedIn) onCheckedIn(answer);
    // Tested again because the callback just called may have led to the model's destruction.
    if (self) Q_EMIT self->changed();
  }
  co_return answer;
}

// --- the check-in card
// ----------------------------------------------------------------------

CheckInButtonState::CheckInButtonState(QObject* parent) : ScreenState(parent) {}

void CheckInButtonState::init() {
  // The card keeps no counters of its own; forwarding the model's signal is what makes its
  // properties be read again.
  const QMetaObject::Connection c =
      connect(&userModel(), &UserModel::changed, this, &CheckInButtonState::changed);
  onDispose([c] { QObject::disconnect(c); });
  Q_EMIT changed();
}

bool CheckInButtonState::checkedIn() const {
  const UserRecord* user = userModel().currentUser();
  return user && user->checkedInCount && *user->checkedInCount >= 1;
}

QString CheckInButtonState::countText() const {
  const UserRecord* user = userModel().currentUser();
  // A count of 0 with a limit of 5 gives empty text, as does a missing number.
  if (!user || !user->checkedInCount || !user->checkInLimit || *user->checkedInCount < 1 ||
      *user->checkInLimit < 1)
    return {};
  const QString count = QString::number(*user->checkedInCount);
  const QString limit = QString::number(*user->checkInLimit);
  TranslationLookup lookup;
  lookup.params = {{QStringLiteral("checkedin_count"), count},
                   {QStringLiteral("checkin_limit"), limit}};
  // The plain form, such as "3/5", is the fallback given to the translation.
  lookup.defaultText = count + QLatin1Char('/') + limit;
  return service<LocaleModel>().translate(QStringLiteral("checkin_count_status"), lookup);
}

void CheckInButtonState::press() {
  // Offered ahead of the tests in checkIn(), so a press while signed out or busy reaches it too.
  offerPopupAd(QStringLiteral("checkin"));
  runGuarded(checkIn());
}

QCoro::Task<> CheckInButtonState::checkIn() {
  QPointer<CheckInButtonState> self(this);
  // Tested before busy_, which stays untouched; the prompt has its own one-at-a-time guard.
  if (!userModel().isSignedIn()) {
    const QPointer<QObject> context(this);
    co_await showAccountRequired(context);
    co_return;
  }
  if (busy_) co_return;
  // Set before the first wait of the check-in, so a second press during the configuration fetch
  // already returns above.
  busy_ = true;
  Q_EMIT changed();
  // Owned by the router, not by the card, so it can outlive the card and has to be closed on every
  // way out.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  auto closeLoading = [loading] {
    if (loading) {
      loading->close();
      loading->deleteLater();
    }
  };
  // The dialog is closed even when the card is gone; the busy flag is reset just while the card
  // lives.
  auto done = [self, closeLoading] {
    closeLoading();
    if (self && self->busy_) {
      self->busy_ = false;
      Q_EMIT self->changed();
    }
  };
  // The switch may have changed since the last configuration fetch.
  RefreshOptions refresh;
  co_await BackendRemoteConfig::refresh(refresh);
  if (!self || !self->isMounted()) {
    closeLoading();
    co_return;
  }
  if (!isTruthy(service<RemoteConfig>().value(QStringLiteral("checkin_status")))) {
    // The loading dialog goes first, so that the notice does not open on top of it.
    done();
    self->showCheckInOff();
    co_return;
  }
  // Held across the wait: a reset meanwhile frees nothing this writes to.
  userModel();
  std::shared_ptr<UserModel> held = ServiceLocator::instance().get<UserModel>();
  auto* model = dynamic_cast<AppUserModel*>(held.get());
  if (!model) {
    done();
    co_return;
  }
  std::exception_ptr failure;
  // The done step first, then the success step, before the listeners hear of the new record.
  std::function<void(const Json&)> onCheckedIn = [self, done](const Json& answer) {
    done();
    if (self) self->onCheckedIn(answer);
  };
  try {
    // The callback runs while this call is still waiting, so the success dialog can open before
    // the call returns.
    co_await model->checkIn(onCheckedIn);
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog.
  } catch (...) {
    // Kept for later because C++ allows no co_await inside a catch block, and the failure dialog
    // is awaited.
    failure = std::current_exception();
  }
  // Needed for the paths on which the callback did not run, such as a refusal or an ended session.
  done();
  if (failure && self) co_await self->onCheckInFailed(failure);
}

void CheckInButtonState::onCheckedIn(const Json& answer) {
  AppUserModel& model = appUserModel();
  if (model.newUser()) model.setNewUser(false);
  // Applied before the record is read below, so that the dialog names the count of this answer.
  model.applyCheckInStatus(answer);
  Q_EMIT changed();
  const UserRecord* user = model.currentUser();
  std::optional<qint64> count, limit;
  if (user) {
    count = user->checkedInCount;
    limit = user->checkInLimit;
  }
  AppDialogOptions o;
  o.topWidget = kSuccessIconUrl;
  o.title = text(QStringLiteral("checkin_success_title"));
  // With a count of 3 and a limit of 5 the counted message is used and gets both numbers; without
  // a count the plain message is chosen.
  o.message = text(count ? QStringLiteral("checkin_success_with_count_msg")
                         : QStringLiteral("checkin_success_msg"),
                   {{QStringLiteral("checkedInCount"), numberText(count)},
                    {QStringLiteral("checkInLimit"), numberText(limit)}});
  // Opened without waiting for its closing, because this runs inside the model's checkIn, which
  // still has to finish.
  openAppDialog(o);
  logCheckIn(1, std::nullopt);
}

CheckInFailure describeCheckInFailure(std::exception_ptr error) {
  CheckInFailure out;
  out.titleKeys = {QStringLiteral("checkin_failed_title")};
  Json data = Json::object();
  try {
    // Rethrown to sort it by type. Anything but an ApiException with an error map leaves `data`
    // empty and so ends in the general error branch.
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    if (e.errorMap()) data = e.errorMap()->fields;
  } catch (...) {
  }
  const QString reason = optionalText(data, "reason").value_or(QString());
  QString errorKey = optionalText(data, "error_key").value_or(QString());
  AppUserModel& model = appUserModel();
  try {
    // Guarded so that trouble with the counters does not cost the user the explanation of the
    // failure.
    model.applyCheckInStatus(data);
  } catch (...) {
  }
  const std::optional<QDateTime> next = checkInTime(memberOf(data, "next_available_checkin_time"));
  // Clearing the key here keeps the specific title and message from being offered when there is no
  // time to put in them.
  if (!next) errorKey.clear();
  const UserRecord* user = model.currentUser();
  if (reason == QLatin1String("not access")) {
    out.warning = true;
    out.titleKeys = {QStringLiteral("checkin_not_needed_title")};
    out.message = text(QStringLiteral("checkin_not_needed_msg"));
    out.type = QStringLiteral("not needed");
  } else if (reason == QLatin1String("already checkin")) {
    out.warning = true;
    out.titleKeys = {QStringLiteral("checked_in_title")};
    QStringList messageKeys{QStringLiteral("checked_in_msg")};
    if (!errorKey.isEmpty()) {
      // The specific key goes in front: an "error_key" of "abc" gives "abc_checked_in_title", then
      // "checked_in_title" as the fallback.
      out.titleKeys.prepend(errorKey + QStringLiteral("_checked_in_title"));
      messageKeys.prepend(errorKey + QStringLiteral("_checked_in_msg"));
    }
    // Without a usable next time the message names none.
    const QString nextText = next ? next->toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                  : text(QStringLiteral("not_applicable"));
    out.message = firstText(
        messageKeys,
        {{QStringLiteral("next_available_checkin_time"), nextText},
         {QStringLiteral("checkedInCount"), numberText(user ? user->checkedInCount : std::nullopt)},
         {QStringLiteral("checkInLimit"), numberText(user ? user->checkInLimit : std::nullopt)}});
    out.type = QStringLiteral("checked in");
  } else {
    // The text derived from the exception comes first, then the raw reason; if both are empty the
    // message stays empty.
    out.message = failureMessage(error).value_or(QString());
    if (out.message.isEmpty()) out.message = reason;
  }
  return out;
}

QCoro::Task<> CheckInButtonState::onCheckInFailed(std::exception_ptr error) {
  QPointer<CheckInButtonState> self(this);
  const CheckInFailure failure = describeCheckInFailure(error);
  // The counters of the refusal are on the record now.
  Q_EMIT changed();
  ShareAndEarnOptions options;
  options.icon = failure.warning ? kNoticeIconUrl : kErrorImageUrl;
  options.titleColour = QColor::fromRgba(failure.warning ? kNoticeYellow : kErrorRed);
  options.title = firstText(failure.titleKeys);
  options.message = failure.message;
  options.dismissKey = QStringLiteral("menu_plan");
  // Logged before the wait, so the event does not depend on how the dialog is answered.
  logCheckIn(0, failure.type);
  const QPointer<QObject> context(this);
  const QVariant result = co_await showShareAndEarnDialog(context, options);
  // The choice is followed even if the card has gone meanwhile; the router then gets no origin
  // object.
  QObject* from = self ? static_cast<QObject*>(self.data()) : nullptr;
  // The type is tested first because a QVariant holding the text "share" also converts to true and
  // would open the store.
  if (result.typeId() == QMetaType::Bool && result.toBool())
    service<AppRouter>().navigate(QStringLiteral("store"), from);
  else if (result.toString() == QLatin1String("share"))
    service<AppRouter>().navigate(QStringLiteral("share"), from);
}

void CheckInButtonState::showCheckInOff() {
  // A configured message takes precedence over the translated one; an absent or empty one falls
  // back to the translation.
  const QString configured =
      service<RemoteConfig>().value(QStringLiteral("checkin_off_msg")).value_or(QString());
  openAppDialog(
      errorDialog(text(QStringLiteral("checkin_off_title")),
                  configured.isEmpty() ? text(QStringLiteral("checkin_off_msg")) : configured));
}

}  // namespace app

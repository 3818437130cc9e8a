/*
 * Holds the signed-in user's record and keeps storage, analytics, the tunnel and the account lists
 * in step with it. A status answer is turned into a record by `readUserRecordAnswer`, put in place
 * by `setUser` through `adoptStatus`, then written to the secure store, from which
 * `readStoredUser` brings it back at the next start. Overlapping status requests meet in the
 * in-flight mark and its event. A refused token ends in one dialog and one sign-out, however many
 * calls report it. The model can be destroyed during an await, so the coroutines keep a `QPointer`
 * to it and test that before touching members again. `registerAccountCentre` has to set the
 * factory before the user state is first created.
 */
#include "user_model.h"

#include "account_centre_routes.h"
#include "account_centre_settings.h"

#include "account_centre_logging.h"
#include "account_prompts.h"
#include "device_list_page.h"

#include "app/account/account_operations.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/backend_steps.h"
#include "app/backend/host_state.h"
#include "app/core/analytics.h"
#include "app/core/app_status.h"
#include "app/core/async.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/standin_services.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/parental_lock_service.h"
#include "app/shell/router.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cmath>

// Declared at global scope because the function is not in namespace `app`; inside it the
// declaration would name a different function.
extern void qml_register_types_Plenvik_AccountCentre();

namespace app {

namespace {

// One step of the sign-out: a failure is logged and goes no further.
void signOutStep(const char* name, const std::function<void()>& step) {
  // Both catch clauses are needed: the second takes what is not a `std::exception`, so no
  // exception of a step gets out and the steps after it still run.
  try {
    step();
  } catch (const std::exception& e) {
    qCWarning(lcAccountCentre).noquote() << "sign-out step" << name << "failed:" << e.what();
  } catch (...) {
    qCWarning(lcAccountCentre).noquote() << "sign-out step" << name << "failed";
  }
}
template <typename T>
QCoro::Task<> signOutStep(const char* name, QCoro::Task<T> step) {
  // A QCoro task starts running when it is created, so `step` is already under way here; its
  // exception is held until this `co_await`, which is why a try block around the call that made
  // the task would not be enough. `name` is a plain pointer and must outlive the await, as a
  // string literal does.
  try {
    co_await std::move(step);
  } catch (const std::exception& e) {
    qCWarning(lcAccountCentre).noquote() << "sign-out step" << name << "failed:" << e.what();
  } catch (...) {
    qCWarning(lcAccountCentre).noquote() << "sign-out step" << name << "failed";
  }
}

// One key serves `storeUser`, `signOut` and `readStoredUser`; changing it would lose the record
// already on the device.
const QString kUserKey = QStringLiteral("user");

QString text(const QString& key) { return service<LocaleModel>().translate(key); }

// Asked before a dialog, a navigation or an access lookup; without a root context the model
// changes its state only.
bool rootMounted() { return service<AppRouter>().rootContext() != nullptr; }

void popToFirst(Navigator* navigator) {
  if (!navigator) return;
  while (navigator->canPop()) navigator->pop();
}

}  // namespace

QString localizedValue(const Json& value) {
  return localizedValue(value, service<LocaleModel>().language());
}

// --- creation -------------------------------------------------------------------------------

AppUserModel::AppUserModel() : ready_(std::make_unique<AsyncEvent>()) {}

// The address is compared because a newer model may have registered itself by now; destroying the
// older one must then leave the newer view in place.
AppUserModel::~AppUserModel() {
  // The core's view must not outlive the holder (tests make it again).
  if (&userState() == static_cast<UserStateView*>(this))
    ServiceLocator::instance().forget<UserStateView>();
}

void AppUserModel::startLoading() { runGuarded(startLoad()); }

QCoro::Task<> AppUserModel::startLoad() {
  QPointer<AppUserModel> self(this);
  // `ready_` is set after the first read whether it succeeded or not. Being ready therefore means
  // that the first attempt is over, not that there is a user; a failed read is tried again in the
  // background.
  co_await loadStoredUser();
  if (self) self->ready_->set();
}

QCoro::Task<> AppUserModel::ready() {
  if (ready_->isSet()) co_return;
  co_await ready_->wait();
}

bool AppUserModel::isReady() const { return ready_->isSet(); }

std::shared_ptr<BackendApiClient> AppUserModel::api() const { return backendApi(); }
// This and the two lookups below may find nothing, so their callers test the pointer. The lookup
// is made at each call, so a service registered later is picked up.
std::shared_ptr<ConnectionService> AppUserModel::connection() const {
  return ServiceLocator::instance().find<ConnectionService>();
}
std::shared_ptr<PreferenceStore> AppUserModel::preferences() const {
  return ServiceLocator::instance().find<PreferenceStore>();
}
std::shared_ptr<AnalyticsService> AppUserModel::analytics() const {
  return ServiceLocator::instance().find<AnalyticsService>();
}

// --- queries --------------------------------------------------------------------------------

bool AppUserModel::isSignedIn() const {
  if (!user_) return false;
  const UserRecord& u = *user_;
  if (!u.uid || u.uid->isEmpty() || *u.uid == QLatin1String("0")) return false;
  if (!u.name || u.name->isEmpty()) return false;
  if (u.token.isEmpty()) return false;
  // A refusal for lack of time or traffic still counts as signed in: the account is valid, only
  // its plan has run out. With uid "12", a name, a token and the reason "not flow" the result is
  // true, and `userType` then gives a free type.
  const QString status = u.dataStatus();
  const QString reason = u.dataReason();
  return status == QLatin1String("ok") || reason == QLatin1String("not time") ||
         reason == QLatin1String("not flow");
}

QString AppUserModel::userType() const {
  // "guest" is a record that does not pass `isSignedIn`; "anonymous" is no record at all. The
  // new-user flag is looked at next and wins over whatever the plan says.
  if (!isSignedIn()) return user_ ? QStringLiteral("guest") : QStringLiteral("anonymous");
  if (newUser()) return QStringLiteral("new");
  const QString reason = user_->dataReason();
  QString type;
  // The record's own type counts only while at least a second of plan time is left. A paid type
  // whose end time has passed becomes "free", and "free_purchased" when the never-purchased flag
  // is false.
  if (reason == QLatin1String("not time"))
    type = QStringLiteral("free");
  else if (reason == QLatin1String("not flow") || remainingPlanTime() < Milliseconds(1000))
    type = QStringLiteral("free");
  else
    type = user_->type.isEmpty() ? QStringLiteral("free") : user_->type;
  if (type == QLatin1String("free") && !neverPurchased()) type = QStringLiteral("free_purchased");
  return type;
}

bool AppUserModel::hasRole(const QString& role) const { return user_ && user_->hasRole(role); }

QString AppUserModel::displayName() const {
  if (!user_) return {};
  // An empty name counts as none (the e-mail then names the account).
  for (const auto& v : {user_->name, user_->email, user_->phone})
    if (v && !v->isEmpty()) return *v;
  return {};
}

QString AppUserModel::remainingTrafficText() const {
  if (!user_) return QStringLiteral("0 B");
  // A missing amount means no limit, which is different from an amount of zero.
  if (!user_->flow) return QStringLiteral("∞");
  const double bytes = *user_->flow;
  // Written as a negated comparison so that NaN, which compares false with everything, is caught
  // here as well; the logarithm below needs a positive finite number.
  if (!(bytes > 0) || !std::isfinite(bytes)) return QStringLiteral("0 B");
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  // The power of 1024 picks the unit. 5000000000 bytes give 3.22, so n = 3, and 5000000000 /
  // 1024^3 = 4.66 is shown as "5 GB". The clamp covers fractions of a byte, which would give a
  // negative index, and amounts beyond the last unit.
  int n = static_cast<int>(std::floor(std::log(bytes) / std::log(1024.0)));
  n = std::clamp(n, 0, 8);
  const double scaled = bytes / std::pow(1024.0, n);
  return QString::number(scaled, 'f', 0) + QLatin1Char(' ') + QString::fromLatin1(units[n]);
}

Milliseconds AppUserModel::remainingPlanTime() const {
  if (!user_) return Milliseconds(0);
  const QDateTime now = clock().now();
  // A record without an end time is taken to end now, which leaves 0. Remainders under a second
  // also become 0: 999 ms gives 0, 1000 ms gives 1000, so a result above 0 is at least one second.
  const QDateTime end = user_->endTime.value_or(now);
  const qint64 left = now.msecsTo(end);
  return left < 1000 ? Milliseconds(0) : Milliseconds(left);
}

bool AppUserModel::newUser() const { return storedFlag(newUser_, pref::kIsNewUser); }

bool AppUserModel::neverPurchased() const {
  return storedFlag(neverPurchased_, pref::kNeverPurchased);
}

bool AppUserModel::storedFlag(std::optional<bool>& flag, const Pref<bool>& declared) const {
  // Read from the preferences on first use and remembered from then on, the fallback included.
  // Later changes have to go through `setStoredFlag`, or this copy goes stale.
  if (!flag) {
    auto prefs = preferences();
    flag = prefs ? prefs->get(declared) : declared.fallback;
  }
  return *flag;
}

// --- changes --------------------------------------------------------------------------------

void AppUserModel::setUser(std::optional<UserRecord> record) {
  // The old uid and type are taken before `user_` is replaced; all the follow-up work below is
  // decided by comparing them with the new ones.
  const std::optional<QString> oldUid = user_ ? user_->uid : std::nullopt;
  const std::optional<QString> newUid = record ? record->uid : std::nullopt;
  const bool uidChanged = oldUid != newUid;
  const QString typeBefore = userType();
  bool lookedUp = false;
  if (record) {
    // An answer that was not asked for devices may lack the count, so the known one is carried
    // over instead of being lost.
    if (!record->deviceCount && user_) record->deviceCount = user_->deviceCount;
    // While the order id is unchanged the access in hand is kept, with whatever
    // `linkCurrentAccess` put there. Only another order causes a lookup, and only once the root is
    // mounted.
    if (user_ && user_->currentAccess && record->oid &&
        *record->oid == user_->currentAccess->oidText()) {
      record->currentAccess = user_->currentAccess;
    } else if (record->oid && rootMounted()) {
      record->currentAccess = accessModel().accessForOrder(*record->oid);
      lookedUp = true;
    }
    if (user_) {
      if (!record->checkedInCount) record->checkedInCount = user_->checkedInCount;
      if (!record->checkInLimit) record->checkInLimit = user_->checkInLimit;
    }
  }
  // Runs while `user_` is still the old record, so `setStoredFlag` sees the type move away from
  // "new", announces it and removes the stored flag.
  if (lookedUp && typeBefore == QLatin1String("new")) setNewUser(false);
  user_ = std::move(record);
  const QString typeAfter = userType();

  auto analyticsService = analytics();
  // The second condition covers an analytics service that has not been given a uid yet, although
  // the user itself did not change.
  if (analyticsService && (uidChanged || !analyticsService->userProperties().contains("uid"))) {
    analyticsService->setUserId(newUid);
    Json context = Json::object();
    context["name"] = user_ ? textJson(user_->name) : Json();
    context["uid"] = textJson(newUid);
    mergeServerContext(context);
  }
  if (typeAfter != typeBefore ||
      (analyticsService && !analyticsService->userProperties().contains("user_type")))
    onUserTypeChanged(typeAfter);
  if (uidChanged) {
    // The connection service sends the credentials where the helper runs the tunnel.
    auto conn = connection();
    if (conn && !conn->tunnelUp()) runGuarded(conn->sendTokenToNative());
  }
  // Needs the new record in `user_`, so it comes after the replacement. An ordinary refresh with
  // the same uid and order does not ask again.
  if (user_ && (lookedUp || uidChanged)) runGuarded(refreshCheckInStatus());
  // Only another uid empties the lists; a refresh of the same user keeps them. Signing out counts
  // as a change from a uid to none.
  if (uidChanged) {
    clearAccountData();
    contentSteps()->loadInAppMessages();
  }
}

QCoro::Task<bool> AppUserModel::storeUser() { return storeUser(user_); }

QCoro::Task<bool> AppUserModel::storeUser(std::optional<UserRecord> record) {
  // Held from the start: the write's outcome belongs to the status of the state that asked for
  // it, even when the locator has let that go meanwhile.
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  std::optional<QString> text;
  // Turned into text before the first suspension, so what is written is the record as it was at
  // the call.
  if (record) text = QString::fromStdString(record->toJson().dump());
  const bool stored = co_await secureStoreWrite(kUserKey, text);
  // Only a record that could not be saved is reported as a failed login save; a failed write
  // without a record shows in the result alone.
  if (!stored && record) status->setLoginSaveFailed();
  co_return stored;
}

void AppUserModel::setNewUser(bool value) { setStoredFlag(newUser_, pref::kIsNewUser, value); }

void AppUserModel::setNeverPurchased(bool value) {
  setStoredFlag(neverPurchased_, pref::kNeverPurchased, value);
}

void AppUserModel::setStoredFlag(std::optional<bool>& flag, const Pref<bool>& declared,
                                 bool value) {
  // The type is compared before and after because the flag matters to others only through
  // `userType`: setting the same value again announces nothing.
  const QString before = userType();
  storedFlag(flag, declared);  // reads the stored flag first
  flag = value;
  const QString after = userType();
  if (after == before) return;
  onUserTypeChanged(after);
  // False is kept as an absent key rather than as a stored false. The lambdas hold `prefs` by
  // shared pointer, so the store lives until the write has ended.
  if (auto prefs = preferences()) {
    if (value)
      runGuarded([prefs, declared]() -> QCoro::Task<> { co_await prefs->set(declared, true); });
    else
      runGuarded([prefs, declared]() -> QCoro::Task<> { co_await prefs->remove(declared); });
  }
}

void AppUserModel::onUserTypeChanged(const QString& type) {
  // Comes before the signal, so a listener that reloads at once already works with the changed
  // mark of the node list.
  if (auto client = api()) client->markFetched(QStringLiteral("node_list"), std::nullopt, true);
  if (auto analyticsService = analytics())
    analyticsService->setUserProperty(QStringLiteral("user_type"), type);
  mergeServerContext(Json{{"user_type", toStd(type)}});
  // The menus reload their audience decisions on this signal.
  Q_EMIT userTypeChanged();
}

void AppUserModel::clearAccountData() {
  // The number grows each time the data is emptied for another user, so a value noted before an
  // await no longer matches after it.
  ++listGeneration_;
  pointsHistory_ = Json::array();
  withdrawalOptions_.clear();
  unusedCoupons_.clear();
  usedCoupons_.clear();
  storeCredits_.clear();
  inAppMessages_ = Json::object();
  messageReadMarks_ = Json::object();
  setAgentStatus(std::nullopt);
  unreadMessageCount_ = 0;
  if (auto client = api()) {
    for (const QString& key : {kPointsHistoryKey, kAgentStatusKey, kWithdrawalOptionsKey,
                               kUserCouponsKey, kStoreCreditsKey}) {
      client->markFetched(key, std::nullopt, true);
      // A load for the user before ends without touching the new user's marks.
      client->setInFlight(key, false);
    }
    client->markFetched(QStringLiteral("in_app_message"), std::nullopt, true);
    client->markFetched(kUserStatusKey, std::nullopt, true, QStringLiteral("_device"));
  }
}

void AppUserModel::setInAppMessages(Json messages) {
  std::vector<Json> list;
  // Anything that is not an array counts as an empty list, so a bad answer clears the messages of
  // this language.
  if (messages.is_array())
    for (const Json& m : messages) list.push_back(m);
  auto dateOf = [](const Json& m) -> std::optional<QDateTime> {
    const Json& d = memberOf(m, "date");
    return d.is_null() ? std::nullopt : parseDateTime(textForm(d));
  };
  // Newest first; a message without a date after those with one, two without equal.
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    // Two undated messages have to compare false both ways, as `std::stable_sort` requires a
    // strict weak order; they then keep the order they came in. Undated A, 2 May, 3 May, undated B
    // becomes 3 May, 2 May, A, B. A date that does not parse counts as none.
    const auto da = dateOf(a), db = dateOf(b);
    if (!da) return false;
    if (!db) return true;
    return *da > *db;
  });
  Json sorted = Json::array();
  for (Json& m : list) sorted.push_back(std::move(m));
  inAppMessages_[toStd(service<LocaleModel>().language())] = std::move(sorted);
  // Has to follow the store above, as the count is taken from `inAppMessages_` for the current
  // language.
  countUnreadMessages();
  Q_EMIT changed();
}

void AppUserModel::countUnreadMessages() {
  const Json& list = memberOf(inAppMessages_, toStd(service<LocaleModel>().language()).c_str());
  int unread = 0;
  if (list.is_array())
    for (const Json& m : list) {
      const Json& id = memberOf(m, "id");
      // Being read is decided by the presence of the id as a key; the value under it does not
      // matter. A message without an id is looked up as "null", and without a map of marks every
      // message is unread.
      if (!messageReadMarks_.is_object() ||
          !messageReadMarks_.contains(toStd(id.is_null() ? QStringLiteral("null") : textForm(id))))
        ++unread;
    }
  unreadMessageCount_ = unread;
}

Json AppUserModel::readMarksForUser() const {
  Json out = Json::object();
  if (!user_ || !user_->uid || user_->uid->isEmpty() || *user_->uid == QLatin1String("0"))
    return out;
  auto prefs = preferences();
  std::optional<QString> stored;
  try {
    // A store that throws is treated like one with no marks, so trouble with the preferences does
    // not stop the caller.
    if (prefs) stored = prefs->find(pref::kReadInAppMessages);
  } catch (...) {
  }
  const Json all = parseJson(stored.value_or(QStringLiteral("{}")).toUtf8());
  // The preference holds the marks of several users: uid first, message id below it. For uid 12,
  // `{"12":{"7":1}}` gives `{"7":{}}`: the key stays and a value that is not an object becomes an
  // empty one.
  const Json& mine = memberOf(all, toStd(*user_->uid).c_str());
  if (!mine.is_object()) return out;
  for (auto it = mine.begin(); it != mine.end(); ++it)
    out[it.key()] = it.value().is_object() ? it.value() : Json::object();
  return out;
}

bool AppUserModel::linkCurrentAccess(const Access& access) {
  if (!user_) return false;
  // Tells the caller whether the link differs. The access is replaced even when it does not, since
  // its other fields may have changed; no signal is sent and nothing is stored here.
  const bool changed = !user_->currentAccess || user_->currentAccess->link != access.link;
  user_->currentAccess = access;
  return changed;
}

// --- in-flight mark -------------------------------------------------------------------------

bool AppUserModel::statusInFlight() const {
  auto client = api();
  return client && client->isInFlight(kUserStatusKey);
}

void AppUserModel::setStatusInFlight(bool inFlight) {
  if (auto client = api()) client->setInFlight(kUserStatusKey, inFlight);
  if (inFlight) {
    // A second mark while a request is running keeps the same event, so those already waiting on
    // it are not left behind. An event that has been set is used up and gets replaced.
    if (!statusIdle_ || statusIdle_->isSet()) statusIdle_ = std::make_shared<AsyncEvent>();
  } else if (statusIdle_) {
    // Moved out of the member before it is set: code that resumes from `set()` and marks a new
    // request then gets a fresh event instead of this finished one.
    auto idle = std::move(statusIdle_);
    idle->set();
  }
}

QCoro::Task<bool> AppUserModel::waitForStatusIdle(Milliseconds limit) {
  if (!statusInFlight()) co_return true;
  // The local pointer keeps the event alive, because `setStatusInFlight` drops the member's
  // pointer when the request ends.
  std::shared_ptr<AsyncEvent> idle = statusIdle_;
  if (!idle) {
    // Marked by someone who does not report its end here: give it the limit, then look again.
    co_await sleepFor(limit);
    co_return !statusInFlight();
  }
  QPointer<AppUserModel> self(this);
  QCoro::Task<> idleWait = idle->wait();
  const bool ended = co_await awaitWithin(std::move(idleWait), limit);
  // The event may have been set and another request started before this resumes, so the mark is
  // looked at again. When the model is gone only the event counts, and the caller has to test its
  // own pointer.
  co_return ended && (!self || !self->statusInFlight());
}

// --- status refresh -------------------------------------------------------------------------

QCoro::Task<UserRecord> requestUserStatus(QString token, bool devices, std::optional<QString> node,
                                          std::optional<Milliseconds> timeout, bool used) {
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/get"),
                                   QStringLiteral("/light/dispatch/v2?cmd=status"));
  Json params = Json::object();
  params["token"] = toStd(token);
  if (devices) params["devices"] = true;
  if (used) params["used"] = true;
  if (node) params["node"] = toStd(*node);
  RequestOptions options;
  options.params = params;
  options.timeout = timeout;
  // Held in a local so that the client stays alive until the request has ended.
  auto client = backendApi();
  const ApiResult result = co_await client->request(path, options);
  co_return readUserRecordAnswer(result, token);
}

UserRecord readUserRecordAnswer(const ApiResult& result, const QString& token,
                                bool refusalWithoutUidRejects) {
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  // Data that is not an object becomes an empty one, which has neither status nor uid and so ends
  // as a refusal below.
  Json data = result.data().is_object() ? result.data() : Json::object();
  const Json status = memberOf(data, "status");  // a copy: fillToken adds to `data`
  auto fillToken = [&data, &token] {
    // A token sent by the server wins; otherwise the one the request was made with is filled in.
    // Other entries of the map stay, among them the "id" that `signOut` needs to delete the token
    // on the server.
    Json tokenMap = memberOf(data, "token");
    if (!tokenMap.is_object()) tokenMap = Json::object();
    const Json& own = memberOf(tokenMap, "token");
    if (!own.is_string() || own.get<std::string>().empty()) tokenMap["token"] = toStd(token);
    data["token"] = tokenMap;
  };
  if (status.is_string() && status.get<std::string>() == "ok") {
    fillToken();
  } else {
    const Json& user = memberOf(data, "user");
    const Json& uid = memberOf(user, "uid");
    const QString uidText = uid.is_null() ? QString() : textForm(uid);
    const bool noUid = uidText.isEmpty() || uidText == QLatin1String("0");
    // The fixed text "invalid token" is what `handleApiError` recognises as a rejected session;
    // the server's own reason would not lead there unless it had the same wording.
    if (noUid && refusalWithoutUidRejects) throw UserCallError(QStringLiteral("invalid token"));
    const Json& reason = memberOf(data, "reason");
    const QString reasonText = reason.is_null() ? QString() : textForm(reason);
    // A lapsed plan is accepted only with a real uid. Uid 12 with the reason "not flow" goes on to
    // become a record; uid 0 with the same reason, or uid 12 with another reason, throws.
    if (noUid ||
        (reasonText != QLatin1String("not time") && reasonText != QLatin1String("not flow")))
      throw UserCallError(reasonText);
    fillToken();
  }
  return UserRecord::fromServerData(data);
}

UserRecord AppUserModel::answerFromCurrent(bool waited) {
  // The record in hand is the answer: it is fresh, or the status request that was in flight
  // has just ended. A wait that ran out fails with a retryable error instead.
  if (!waited) {
    // With the session check off, `handleApiError` gives the error back unchanged, so a busy state
    // cannot be mistaken for a rejected session.
    ApiErrorOptions o;
    o.checkSession = false;
    std::rethrow_exception(handleApiError(
        std::make_exception_ptr(UserCallError(text(QStringLiteral("account_request_busy")))), o));
  }
  if (!user_) throw UserCallError(QStringLiteral("invalid user"));
  return *user_;
}

void AppUserModel::adoptStatus(UserRecord record, bool devices) {
  setUser(std::move(record));
  QPointer<AppUserModel> self(this);
  // The record is captured by value after `setUser` has completed it with the carried-over fields.
  // A later change of `user_` does not alter what this write stores.
  runGuarded([self, stored = user_]() -> QCoro::Task<> {
    if (self) co_await self->storeUser(stored);
  });
  auto client = api();
  client->markFetched(kUserStatusKey);
  // Answers with devices have a freshness mark of their own, so a plain refresh does not make the
  // device data look fresh.
  if (devices) client->markFetched(kUserStatusKey, std::nullopt, false, QStringLiteral("_device"));
  const QString reason = user_ ? user_->dataReason() : QString();
  // These two reasons mean that the plan no longer covers a connection, so the tunnel is closed
  // although the user stays signed in.
  if (reason == QLatin1String("not time") || reason == QLatin1String("not flow")) {
    if (auto conn = connection()) runGuarded(conn->disconnect());
  }
}

QCoro::Task<UserRecord> AppUserModel::refreshStatus(StatusRefreshOptions options) {
  QPointer<AppUserModel> self(this);
  auto client = api();
  if (options.maxAge) {
    FreshnessOptions fresh;
    fresh.maxAge = options.maxAge;
    fresh.useServerStamp = false;
    // Fresh enough means no request: a running one is waited for, then the record in hand is the
    // answer. `onSuccess` is called on this path too, so callers need not know which one was
    // taken.
    if (!client->needsRefresh(kUserStatusKey, fresh)) {
      bool waited = true;
      if (statusInFlight()) waited = co_await waitForStatusIdle();
      if (!self) throw UserCallError(QStringLiteral("invalid user"));
      UserRecord current = self->answerFromCurrent(waited);
      if (options.onSuccess) options.onSuccess(options.result);
      co_return current;
    }
  }
  setStatusInFlight(true);
  std::exception_ptr failure;
  std::optional<UserRecord> adopted;
  try {
    // The caller's token comes first, as at a sign-in there may be no record yet to take one from.
    const QString token = options.token ? *options.token : (user_ ? user_->token : QString());
    UserRecord record = co_await requestUserStatus(token, options.devices, options.node,
                                                   options.timeout, options.used);
    if (self) {
      // Both flags are set before the record is adopted, because `setUser` works out the new type
      // from them.
      if (options.newUser) {
        self->setNewUser(true);
        self->setNeverPurchased(true);
      }
      self->adoptStatus(std::move(record), options.devices);
      adopted = self->user_;
      if (options.onSuccess) options.onSuccess(options.result);
    }
  } catch (...) {
    // Kept instead of handled here, so that success and failure alike pass the clearing of the
    // in-flight mark below; otherwise waiters would sit out their whole limit.
    failure = std::current_exception();
  }
  if (!self) throw UserCallError(QStringLiteral("invalid user"));
  setStatusInFlight(false);
  if (failure) {
    ApiErrorOptions o;
    o.checkSession = options.sessionRejectionCheck;
    std::rethrow_exception(handleApiError(failure, o));
  }
  Q_EMIT changed();
  // Has a value here: a destroyed model and a failure have both thrown above, and what remains is
  // the path that filled it.
  co_return *adopted;
}

QCoro::Task<UserRecord> AppUserModel::refreshStatusWithDevices(QString token) {
  QPointer<AppUserModel> self(this);
  // Unlike `refreshStatus`, this asks the server every time and rethrows errors as they came,
  // without `handleApiError`; a refused token therefore does not start the session rejection here.
  setStatusInFlight(true);
  std::exception_ptr failure;
  std::optional<UserRecord> adopted;
  try {
    UserRecord record = co_await requestUserStatus(token, true);
    if (self) {
      self->adoptStatus(std::move(record), true);
      adopted = self->user_;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->setStatusInFlight(false);
  if (failure) std::rethrow_exception(failure);
  if (!adopted) throw AccountRefusal(QStringLiteral("invalid user"));
  if (self) Q_EMIT self->changed();
  co_return *adopted;
}

// --- errors and the session rejection -------------------------------------------------------

std::exception_ptr AppUserModel::handleApiError(std::exception_ptr error, ApiErrorOptions options) {
  // Without the rejection check the message is taken as empty: the error is given back as it is.
  std::optional<QString> message =
      options.checkSession ? failureMessage(error) : std::optional<QString>(QString());
  // No message means that the failure is of no known kind. The details go to the log and the
  // caller gets a general text to show.
  if (!message) {
    qCWarning(lcAccountCentre) << "UserModel error handle:" << errorText(error);
    message = text(QStringLiteral("unexpected_error"));
    error = std::make_exception_ptr(UserCallError(*message));
  }
  // The order matters: `endRejectedSession` starts the sign-out, so it is asked last, once the
  // message and the mounted root are settled. When nobody is signed in it declines and the
  // original error goes back to the caller.
  if ((*message == QLatin1String("invalid token") || *message == QLatin1String("invalid user")) &&
      rootMounted() && endRejectedSession())
    return std::make_exception_ptr(SessionEnded(*message));
  if (options.notify) Q_EMIT changed();
  return error;
}

bool AppUserModel::endRejectedSession() {
  if (!isSignedIn()) return false;
  // A second rejection while the first is being shown adds nothing.
  if (sessionRejected_) return true;
  // Set before the task starts, so a rejection reported while it runs finds the flag and opens no
  // second dialog.
  sessionRejected_ = true;
  runGuarded(runSessionRejection());
  return true;
}

QCoro::Task<> AppUserModel::runSessionRejection() {
  QPointer<AppUserModel> self(this);
  // Gives way to the event loop first, so the call that reported the rejection can return its
  // error before a dialog opens.
  co_await sleepFor(Milliseconds(0));
  if (!self) co_return;
  if (rootMounted()) {
    AppDialogOptions dialog = errorDialog(text(QStringLiteral("device_logged_out_title")),
                                          text(QStringLiteral("device_logged_out_msg")));
    co_await showAppDialog(std::move(dialog));
    if (!self) co_return;
  }
  SignOutOptions signOutOptions;
  // The server has just refused this token, so no request is made to delete it there.
  signOutOptions.keepServerToken = true;
  co_await self->signOut(std::move(signOutOptions));
  if (!self) co_return;
  co_await sleepFor(Milliseconds(50));
  if (!self) co_return;
  // Asked again, as the root may have gone during the awaits above. On the home location there is
  // nothing to go to, so only the pages on top are closed; from elsewhere the router goes home
  // first.
  if (rootMounted()) {
    AppRouter& router = service<AppRouter>();
    if (router.currentLocation() == AppRouter::locationOf(QStringLiteral("home")))
      popToFirst(router.shellNavigator());
    else
      router.goNamed(QStringLiteral("home"));
    popToFirst(router.rootNavigator());
  }
  // Cleared at the very end: rejections from calls still running during the dialog and the
  // sign-out belong to this same ending.
  self->sessionRejected_ = false;
}

// --- sign-out -------------------------------------------------------------------------------

QCoro::Task<> AppUserModel::signOut() { return signOut(SignOutOptions{}); }

QCoro::Task<> AppUserModel::signOut(SignOutOptions options) {
  QPointer<AppUserModel> self(this);
  // Copied out now, because `setUser(std::nullopt)` below destroys the record they come from.
  QString tokenId, token;
  QStringList roles;
  std::optional<Json> kept;
  if (user_) {
    const Json& data = user_->data;
    if (data.is_object() && data.contains("token") && data["token"].is_object() &&
        data["token"].contains("id") && !data["token"]["id"].is_null())
      tokenId = toQString(data["token"]["id"]);
    token = user_->token;
    if (hasRole(QStringLiteral("admin")) && !options.accountDeleted) {
      // An administrator's role survives the sign-out, and nothing else: no token, no names.
      roles = user_->roles;
      UserRecord rolesOnly;
      rolesOnly.roles = user_->roles;
      Json stored = rolesOnly.toJson();
      // The missing "data" is how `readStoredUser` tells these roles from a full record: it
      // remembers the roles and makes no user of them.
      stored.erase("data");
      kept = std::move(stored);
    }
  }
  // Happens before the first await, so the rest of the app sees no user while the storage is still
  // being cleaned. It also empties the account lists, as the uid changes.
  setUser(std::nullopt);
  auto& locator = ServiceLocator::instance();
  // Each step runs whatever the one before did: a failed write of the kept roles must not
  // leave the saved password, a running tunnel or the plan state behind. Sign-out itself never
  // reports a failure.
  signOutStep("chat", [&] {
    if (auto chat = locator.find<ChatTokenService>()) chat->clear();
  });
  if (kept) {
    std::optional<QString> text;
    // The text is made in a step of its own, so an exception from the conversion is logged like
    // that of any other step.
    signOutStep("user", [&] { text = QString::fromStdString(kept->dump()); });
    if (text) co_await signOutStep("user", secureStoreWrite(kUserKey, *text));
  } else {
    co_await signOutStep("user", secureStoreDelete(kUserKey));
  }
  co_await signOutStep("password", forgetSavedPassword());
  if (options.accountDeleted) {
    // An ordinary sign-out keeps these two entries and the node selection for the next sign-in; a
    // deleted account leaves none of them.
    for (const char* key : {"username", "lastOid"}) {
      const QString name = QString::fromLatin1(key);
      co_await signOutStep(key, secureStoreDelete(name));
    }
    co_await signOutStep("node", nodeState().clearSelectionAsync());
  }
  // The shared pointer keeps the service alive through the awaited disconnect.
  std::shared_ptr<ConnectionService> tunnel = locator.find<ConnectionService>();
  if (tunnel && tunnel->tunnelUp()) co_await signOutStep("disconnect", tunnel->disconnect());
  signOutStep("plans", [] {
    accessModel().reset();
    storeModel().reset();
  });
  // The server's copy of the token goes only when a host is there to ask.
  signOutStep("token", [&] {
    // Nothing is sent when the token was already refused, when the account is gone, or when the
    // record had no token id. The request is not awaited, so a slow server does not hold up the
    // sign-out.
    if (!options.keepServerToken && !options.accountDeleted && !tokenId.isEmpty() &&
        service<HostState>().domainsResolved)
      runGuarded(deleteSignedOutToken(token, tokenId));
  });
  if (!self) co_return;
  // Without the admin role `roles` is empty and the roles remembered earlier stay; only a deleted
  // account clears them.
  if (options.accountDeleted)
    self->rememberedRoles_.clear();
  else if (!roles.isEmpty())
    self->rememberedRoles_ = roles;
  self->notifyListeners();
}

QCoro::Task<> AppUserModel::forgetDeletedAccount() {
  SignOutOptions options;
  options.accountDeleted = true;
  co_await signOut(std::move(options));
}

// --- the stored user ------------------------------------------------------------------------

QCoro::Task<bool> AppUserModel::readStoredUser() {
  QPointer<AppUserModel> self(this);
  std::optional<Json> stored;
  // The result says whether the store could be read, not whether it held a user: an empty store
  // gives true and leaves `user_` as it is, an exception gives false and leads to the retries.
  try {
    const SecureStorePtr defaultStore;
    stored = co_await secureStoreReadJson(kUserKey, defaultStore, true);
  } catch (...) {
    co_return false;
  }
  if (!self) co_return true;
  if (stored && stored->is_object()) {
    UserRecord record = UserRecord::fromJson(*stored);
    // Empty data marks the remainder of an administrator's sign-out, so nobody is signed in by it.
    if (record.data.is_object() && record.data.empty()) {
      rememberedRoles_ = record.roles;
    } else {
      setUser(std::move(record));
      Q_EMIT changed();
    }
  }
  co_return true;
}

QCoro::Task<std::optional<UserRecord>> AppUserModel::loadStoredUser() {
  QPointer<AppUserModel> self(this);
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  const bool read = co_await readStoredUser();
  if (!self) co_return std::nullopt;
  // Status and log are touched only when the state changes. During the retries the flag is already
  // true, so a further failure neither reports again nor starts a second series of retries.
  if (read && userStoreFailing_) {
    userStoreFailing_ = false;
    const QString line = QStringLiteral("srr");
    qCInfo(lcAccountCentre).noquote() << line;
    if (!self) co_return std::nullopt;
    status->clearUserStoreFlags();
  } else if (!read && !userStoreFailing_) {
    userStoreFailing_ = true;
    const QString line = QStringLiteral("sru");
    qCInfo(lcAccountCentre).noquote() << line;
    if (!self) co_return std::nullopt;
    status->setUserStoreFailing();
    runGuarded(retryLoadStoredUser());
  }
  // A copy: `co_return` would move the member away.
  std::optional<UserRecord> current = user_;
  co_return current;
}

QCoro::Task<> AppUserModel::retryLoadStoredUser() {
  QPointer<AppUserModel> self(this);
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  // The waits add up: the attempts come about 5 and 20 seconds after the first failure.
  for (const int seconds : {5, 15}) {
    co_await sleepFor(Milliseconds(seconds * 1000));
    if (!self) co_return;
    // Someone who signed in meanwhile must not be replaced by the older stored record.
    if (isSignedIn()) break;
    const std::optional<UserRecord> loaded = co_await loadStoredUser();
    if (!self) co_return;
    // A cleared flag without a user means that the store was read and was empty, which ends the
    // retries as well.
    if (loaded || !userStoreFailing_) co_return;
  }
  if (isSignedIn()) {
    userStoreFailing_ = false;
    status->clearUserStoreFlags();
  } else {
    status->setUserStoreGaveUp();
  }
}

// --- registration ---------------------------------------------------------------------------

void registerAccountCentre(ServiceLocator& locator) {
  // The registration of the QML types runs once per process, while the rest of this function may
  // be run again for another locator.
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_AccountCentre();
  typesDone = true;
  StateProvider<UserModel>::setFactory([] {
    auto model = std::make_unique<AppUserModel>();
    // The core services read the user through the same holder; it lives for the process
    // (tests make it again).
    ServiceLocator& registry = ServiceLocator::instance();
    registry.forget<UserStateView>();
    // The empty deleter leaves ownership with the `unique_ptr` returned below; the locator only
    // borrows the model, and its destructor withdraws the entry.
    registry.registerSingleton<UserStateView>(
        std::shared_ptr<UserStateView>(model.get(), [](UserStateView*) {}));
    // Comes after the registration, so that whatever the load sets off already finds this model as
    // the user view.
    model->startLoading();
    return model;
  });
  class AccountCentrePrompt final : public AccountRequiredPrompt {
   public:
    QCoro::Task<> showAccountRequired(QPointer<QObject> context) override {
      // The `app::` is needed: the bare name would find this class's own method, which hides the
      // free function.
      co_await app::showAccountRequired(std::move(context));
    }
  };
  locator.registerSingleton<AccountRequiredPrompt>(std::make_shared<AccountCentrePrompt>());
  // A content or translation load refused as a rejected session ends the session the way
  // every other call does (the logged-out dialog, then the sign-out); the caller hears of it
  // only when there is no session to end.
  class AccountCentreSessionRejection final : public SessionRejectionHandler {
   public:
    void handleSessionRejected(std::exception_ptr error,
                               std::function<void(std::exception_ptr)> onError) override {
      // True means that the dialog and the sign-out take care of it, now or already under way, so
      // `onError` stays silent.
      if (appUserModel().endRejectedSession()) return;
      if (onError) onError(error);
    }
  };
  locator.registerSingleton<SessionRejectionHandler>(
      std::make_shared<AccountCentreSessionRejection>());
  registerAccountCentreRoutes(locator.service<AppRouter>());
  locator.service<AppRouter>().registerView(
      QStringLiteral("CheckInButton"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/CheckInButton.qml")));
}

AppUserModel& appUserModel() {
  // Sets the factory before `userModel()` creates the state on the next line; once the state
  // exists a new factory would come too late.
  if (!StateProvider<UserModel>::isCreated()) registerAccountCentre(ServiceLocator::instance());
  auto* model = dynamic_cast<AppUserModel*>(&userModel());
  // Reached when the state was made by another factory and is of another type; it throws rather
  // than return a reference to nothing.
  if (!model) throw std::logic_error("the user state was created before its factory was set");
  return *model;
}

}  // namespace app

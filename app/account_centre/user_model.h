#pragma once
// The app-wide user state: the current `UserRecord`, the signed-in test and the user type, the
// record kept in the secure store under "user" (so a session survives a restart), the status
// refresh from the backend, the one error handler of the user calls and the session-rejection
// road (one logged-out dialog, then sign-out and the home route).
//
// `AppUserModel` is the one implementation of the shell's `UserModel`: `userModel()`
// (app/shell/state_providers.h) gives it once `registerAccountCentre(ServiceLocator&)` has set
// its factory; `appUserModel()` gives it with its own type. Every change of the record goes through
// `setUser`; listeners hear `changed()` from the operations that change it (setUser itself does not
// notify). Sign-out is its own: one path from the record to the tunnel.

#include "user_lists.h"

#include "app/account/sign_in_requests.h"
#include "app/backend/api_result.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/core/models/access.h"
#include "app/core/models/coupon.h"
#include "app/core/models/store_credit.h"
#include "app/core/models/user_record.h"
#include "app/core/pref.h"
#include "app/shell/state_providers.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AnalyticsService;
class AsyncEvent;
class BackendApiClient;
class ConnectionService;
class PreferenceStore;
class ServiceLocator;

// A refused user call: its message is the server's reason (or a translated text). The message
// of any failure is `failureMessage` (app/account/sign_in_requests.h).
using UserCallError = AccountRefusal;

// The freshness and in-flight key of the status request.
inline const QString kUserStatusKey = QStringLiteral("user_status");
// How long an operation waits for a status request already in flight before it gives up with
// the retryable "account_request_busy" failure.
inline constexpr Milliseconds kStatusWaitLimit{35000};

// How a load of one of the per-user lists ended.
enum class ListLoad {
  skipped,  // fresh enough or already loading (or the user changed meanwhile): nothing stored
  loaded,   // the list holds the answer; the listeners heard of it
  failed,   // the list is as it was; the failure went to handleApiError (listeners notified)
};

// How the user is signed out.
struct SignOutOptions {
  bool keepServerToken = false;  // the login token stays valid on the server
  // The account was deleted: nothing of it stays (no remembered roles, no saved sign-in name,
  // no "lastOid", no node selection) and no token is asked to go.
  bool accountDeleted = false;
};

class AppUserModel : public UserModel {
  Q_OBJECT
 public:
  // Takes the API client, the preference store and the connection service from the service
  // locator when it needs them.
  AppUserModel();
  ~AppUserModel() override;
  // Starts loading the stored user (`ready`); the account centre's factory calls it once.
  void startLoading();

  // Queries.
  const UserRecord* currentUser() const override { return user_ ? &*user_ : nullptr; }
  const std::optional<UserRecord>& user() const { return user_; }
  bool isSignedIn() const override;
  QString userType() const override;
  bool hasRole(const QString& role) const override;
  QString displayName() const override;
  int unreadMessages() const override { return unreadMessageCount_; }
  // The plan time left; zero under one second.
  Milliseconds remainingPlanTime() const override;
  // "0 B" without a record, "∞" when unlimited, else the allowance left as a byte size.
  QString remainingTrafficText() const override;
  bool newUser() const;
  bool neverPurchased() const;
  bool sessionRejected() const { return sessionRejected_; }
  bool userStoreFailing() const { return userStoreFailing_; }
  // Roles kept from a stored record without server data (an administrator's sign-out).
  QStringList rememberedRoles() const override { return rememberedRoles_; }
  // Completes when the stored user has been loaded at creation.
  QCoro::Task<> ready() override;
  bool isReady() const;

  // Changes.
  // Adopts a record (none: nobody). Does not notify; callers notify afterwards.
  void setUser(std::optional<UserRecord> record) override;
  // Writes the record's stored form to the secure store (none deletes it). False on failure,
  // which also sets the notifier's login-save-failed flag.
  QCoro::Task<bool> storeUser(std::optional<UserRecord> record);
  QCoro::Task<bool> storeUser() override;
  void setNewUser(bool value);
  void setNeverPurchased(bool value);
  void onUserTypeChanged(const QString& userType);
  // Empties everything of one user: the five lists, the in-app messages and their read marks,
  // and forgets the lists' freshness and in-flight marks (a load still running for the user
  // before drops its answer). Does not notify.
  void clearAccountData();
  // Links the owned plan of the current order to the current record. True when the linked
  // device count changed (or nothing was linked before).
  bool linkCurrentAccess(const Access& access);
  // In-app messages: a list of maps {"id", "title", "message", "date" (ISO text or null),
  // "route"} per language. setInAppMessages keeps the list newest first under the current
  // language, recounts the unread ones and notifies.
  void setInAppMessages(Json messages);
  const Json& inAppMessages() const { return inAppMessages_; }
  void countUnreadMessages();
  // The read marks of the signed-in user (preference "readInAppMsgMetaByUid", by uid), as a
  // map from message id to map; empty without a user.
  Json readMarksForUser() const;
  void setMessageReadMarks(Json marks) { messageReadMarks_ = std::move(marks); }
  const Json& messageReadMarks() const { return messageReadMarks_; }
  // The per-user lists (user_lists.cpp). Each load asks only when its key is older than the
  // maximum age (none: whenever it is not in flight) and no load of it is in flight, replaces
  // its list whole with the answer and notifies; a failure keeps the list and goes to
  // handleApiError (which notifies, or ends a rejected session). Never throws.
  const std::optional<AgentStatus>& agentStatus() const { return agentStatus_; }
  const QList<StoreCredit>& storeCredits() const { return storeCredits_; }
  const QList<Coupon>& unusedCoupons() const { return unusedCoupons_; }
  const QList<Coupon>& usedCoupons() const { return usedCoupons_; }
  // Normalized entries (normalizedHistoryEntry), newest first.
  const Json& pointsHistory() const { return pointsHistory_; }
  const QList<WithdrawalOption>& withdrawalOptions() const { return withdrawalOptions_; }
  QCoro::Task<ListLoad> loadAgentStatus(std::optional<Milliseconds> maxAge = std::nullopt);
  QCoro::Task<ListLoad> loadStoreCredits(std::optional<Milliseconds> maxAge = std::nullopt);
  QCoro::Task<ListLoad> loadUserCoupons();
  QCoro::Task<ListLoad> loadPointsHistory();
  QCoro::Task<ListLoad> loadWithdrawalOptions(std::optional<Milliseconds> maxAge = std::nullopt);
  // Stores the reseller status (an empty e-mail takes the record's) and sets the analytics
  // default parameter "agent_status". Does not notify.
  void setAgentStatus(std::optional<AgentStatus> status);
  // Replaces the store credits, the "enable" ones first. Does not notify.
  void setStoreCredits(QList<StoreCredit> credits);

  // The daily check-in (check_in.cpp). The counters of an answer whose three counters are
  // JSON integers go onto the record (the larger of the device's and the user's count); a
  // real "status_refetch_time" (year above 1) becomes the next refetch time. Does not notify.
  void applyCheckInStatus(const Json& answer);
  // The status without checking in, at most once a second and never while one is in flight;
  // only with a chosen host and a signed-in user. Failures are silent.
  QCoro::Task<> refreshCheckInStatus() override;
  std::optional<QDateTime> nextCheckInTime() const override;
  // Checks in, then refreshes the user status; `onCheckedIn` runs with the check-in answer once
  // the new record is in place, before the listeners hear of it (also when the status that
  // follows could not be fetched: the check-in counted). A refused check-in is reported through
  // handleApiError and thrown (ApiException with the answer's data as its error map).
  QCoro::Task<Json> checkIn(std::function<void(const Json&)> onCheckedIn = {});

  // The rewards actions (rewards_actions.cpp). The backend checks and spends in one step; an
  // action it took stays done when the status refresh after it fails (`refreshError`), and an
  // answer without "agent" keeps the known agent status.
  // Points for a points plan: kind "plan" (the user's, then the status refresh) or
  // "store_credit" (a gift card, answered as "card" and "cardno").
  QCoro::Task<RewardOutcome> redeemPoints(QString pid, QString kind);
  // A USDT withdrawal of an offered option, then the status refresh.
  QCoro::Task<RewardOutcome> withdrawUsdt(QString optionId);
  // The application to become an agent ("in_review").
  QCoro::Task<RewardOutcome> applyForAgent();
  // The agent's contact e-mail and payout wallet, sent as typed.
  QCoro::Task<RewardOutcome> updateAgentProfile(QString email, QString wallet);

  // Backend and storage.
  // With a maximum age a fresh status is not asked for again: the current record answers
  // (after the status request in flight, if one is). A model gone meanwhile, or one without a
  // record to answer with, fails with "invalid user".
  QCoro::Task<UserRecord> refreshStatus(StatusRefreshOptions options = {}) override;
  QCoro::Task<UserRecord> refreshStatusWithDevices(QString token) override;
  QCoro::Task<std::optional<UserRecord>> loadStoredUser() override;
  QCoro::Task<bool> readStoredUser();
  QCoro::Task<> retryLoadStoredUser();
  std::exception_ptr handleApiError(std::exception_ptr error,
                                    ApiErrorOptions options = {}) override;
  // A rejected session ("invalid token", "invalid user") ends: true while a signed-in session
  // is being ended (one logged-out dialog, then sign-out and the home route), false when there
  // is no session to end (the failure is the caller's to show).
  bool endRejectedSession();

  // Ends the session on this device: the record, the chat token, the stored record (an
  // administrator keeps the roles alone), the saved password, the owned plans and the
  // catalogue go and the tunnel is disconnected, whether or not a backend host is chosen; the
  // login token is deleted on the server (in the background) only with a chosen host and unless
  // kept. Never fails.
  QCoro::Task<> signOut() override;
  QCoro::Task<> signOut(SignOutOptions options);
  QCoro::Task<> forgetDeletedAccount() override;

  // The in-flight mark of the status request. Operations that find it set wait for it with
  // waitForStatusIdle, which is true once it is clear and false when the wait limit passed.
  bool statusInFlight() const;
  void setStatusInFlight(bool inFlight);
  QCoro::Task<bool> waitForStatusIdle(Milliseconds limit = kStatusWaitLimit);

  // The account-password check (password_check.cpp): the saved sign-in password compared in
  // constant time, else the backend's account check with the record's name (else e-mail, else
  // phone). From the third failure in a row each failure locks further checks for 5, 10, 20,
  // 40 and then 60 seconds; a check inside the lockout fails at once without counting. The
  // count and the lockout end are kept in the secure store, so a restart does not clear them.
  QCoro::Task<> verifyAccountPassword(QString password) override;
  int passwordCheckFailures() const { return passwordCheckFailures_; }
  std::optional<qint64> passwordCheckLockedUntilMs() const { return passwordCheckLockedUntil_; }

 private:
  QCoro::Task<> startLoad();
  QCoro::Task<> runSessionRejection();
  // The answer of a refresh that found the status fresh: the record, or the retryable
  // "account_request_busy" when the wait for the request in flight ran out.
  UserRecord answerFromCurrent(bool waited);
  // Adopts and stores a status answer, marks it fetched, disconnects without time or traffic.
  void adoptStatus(UserRecord record, bool devices);
  std::shared_ptr<BackendApiClient> api() const;
  std::shared_ptr<ConnectionService> connection() const;
  std::shared_ptr<PreferenceStore> preferences() const;
  // A user-kind flag kept in the preferences, read at its first use; setting it stores it
  // (true) or removes it (false) when the user kind changes with it.
  bool storedFlag(std::optional<bool>& flag, const Pref<bool>& declared) const;
  void setStoredFlag(std::optional<bool>& flag, const Pref<bool>& declared, bool value);
  std::shared_ptr<AnalyticsService> analytics() const;

  struct RewardAction {
    enum class Kind { redeemPoints, withdraw, applyForAgent, updateAgent } kind;
    QString first, second;  // pid and kind, option id, or e-mail and wallet
  };
  QCoro::Task<RewardOutcome> runRewardAction(RewardAction action);

  using ListRequest = std::function<QCoro::Task<Json>(QString token)>;
  using ListStore = std::function<void(AppUserModel&, const Json& data)>;
  // The common shape of the five loads; `keepFetchTime` off for the points history, whose key
  // is only an in-flight mark.
  QCoro::Task<ListLoad> loadList(QString key, std::optional<Milliseconds> maxAge,
                                 bool keepFetchTime, ListRequest request, ListStore store);

  std::unique_ptr<AsyncEvent> ready_;
  bool sessionRejected_ = false;
  std::optional<UserRecord> user_;
  mutable std::optional<bool> newUser_, neverPurchased_;
  QStringList rememberedRoles_;
  bool userStoreFailing_ = false;
  bool retrying_ = false;
  Json messageReadMarks_ = Json::object();
  Json inAppMessages_ = Json::object();
  int unreadMessageCount_ = 0;
  std::optional<AgentStatus> agentStatus_;
  // Counts the changes of agentStatus_: a load that began before an action's answer set the
  // status holds an older state than that answer and is dropped.
  quint64 agentStatusChanges_ = 0;
  QList<StoreCredit> storeCredits_;
  QList<Coupon> unusedCoupons_, usedCoupons_;
  Json pointsHistory_ = Json::array();
  QList<WithdrawalOption> withdrawalOptions_;
  std::optional<QDateTime> nextCheckInRefetch_;  // for the process only
  // Counts the changes of user: a list answer for an earlier user is dropped.
  quint64 listGeneration_ = 0;
  std::shared_ptr<AsyncEvent> statusIdle_;
  // The account-password check's state (secure key "passwordCheck"), read at its first use.
  QCoro::Task<> loadPasswordCheck();
  QCoro::Task<> storePasswordCheck();
  bool passwordCheckLoaded_ = false;
  int passwordCheckFailures_ = 0;
  std::optional<qint64> passwordCheckLockedUntil_;  // wall-clock milliseconds
};

// The wait after the n-th failed account-password check in a row: none below 3, then
// 5 x 2^(n-3) seconds, at most 60.
std::optional<int> passwordCheckLockoutSeconds(int failures);
// Whether two texts are equal, in a time that does not depend on where they differ.
bool constantTimeEquals(const QString& a, const QString& b);

// The holder with its own type; registers the factory when it was not (tests call
// registerAccountCentre first).
AppUserModel& appUserModel();
// The folder's registration, after the connection's and before the start-up; again after each
// reset of the locator (tests): the QML module Plenvik.AccountCentre (once), the page of route
// "unbind" and the factory of the user state, which also offers the model to the core as its user
// state view and starts loading the stored user.
void registerAccountCentre(ServiceLocator& locator);

// The status request: "/api/v3/user/get" (legacy "/light/dispatch/v2?cmd=status"). A new record
// or a failure: ApiException for an answer with "error", UserCallError "invalid token" for a
// refusal without a usable uid, UserCallError with the reason for any refusal but "not time"
// and "not flow" (those answers are records of a signed-in user without plan time or traffic).
QCoro::Task<UserRecord> requestUserStatus(QString token, bool devices = false,
                                          std::optional<QString> node = std::nullopt,
                                          std::optional<Milliseconds> timeout = std::nullopt,
                                          bool used = false);

// Reads an answer that carries the user record as the status request's does (also the plan
// switch's), with the status request's checks: status "ok", or "not time" / "not flow" with a
// uid; any other refusal fails with its reason (without a uid, with "invalid token" when
// `refusalWithoutUidRejects`, as for the status request), an answer with "error" with
// ApiException.
UserRecord readUserRecordAnswer(const ApiResult& result, const QString& token,
                                bool refusalWithoutUidRejects = true);

// The rewards requests: each gives the answer's "data" or throws (ApiException for an "error"
// answer, UserCallError with the reason for a refusal). The points redemption takes
// "/light/dispatch/v2?cmd=exchange" in the legacy API mode; the others have one path. The agent
// update's refusals read "not_active_agent_msg", "invalid_withdrawal_info_msg" and
// "invalid_usdt_address_msg".
QCoro::Task<Json> requestPointsRedeem(QString token, QString pid, QString kind);
QCoro::Task<Json> requestUsdtWithdrawal(QString token, QString optionId);
QCoro::Task<Json> requestAgentApply(QString token);
QCoro::Task<Json> requestAgentUpdate(QString token, QString email, QString wallet);

// The text of a value that is plain or a map keyed by language code, in the current language.
QString localizedValue(const Json& value);

}  // namespace app

#include "account_operations.h"

#include "account_validators.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/backend/host_state.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/standin_services.h"
#include "app/core/startup.h"

namespace app {

namespace {

const QString kUserStatus = QStringLiteral("user_status");

std::exception_ptr busyFailure() {
  return std::make_exception_ptr(
      AccountRefusal(service<LocaleModel>().translate(QStringLiteral("account_request_busy"))));
}

// The server's copy of a signed-out session's token, removed in the background. It touches no
// user state: by the time the answer comes the state may hold a new session (whose record the
// old answer must not replace, and which an old token's refusal must not end) or be gone.
QCoro::Task<> deleteSignedOutToken(QString token, QString tokenId) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) co_return;
  api->setInFlight(kUserStatus, true);
  try {
    QCoro::Task<UserRecord> deleting =
        requestTokenDelete(*api, std::move(token), std::move(tokenId));
    co_await std::move(deleting);
  } catch (...) {
    // The session is over on this side whatever the server answers.
  }
  api->setInFlight(kUserStatus, false);
}

}  // namespace

bool userStatusInFlight() { return backendApi()->isInFlight(kUserStatus); }

QCoro::Task<> checkDeviceLimit(AccountUserState& state, ErrorCallback onError, QString password,
                               std::function<void(const Json&)> onResult, QString account) {
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    QCoro::Task<Json> checking =
        requestDeviceLimitCheck(*api, std::move(password), std::move(account));
    const Json tokens = co_await std::move(checking);
    if (onResult) onResult(tokens);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  ApiErrorOptions options;
  options.onError = std::move(onError);
  state.handleApiError(failure, std::move(options));
}

QCoro::Task<> signInWithPassword(AccountUserState& state, ErrorCallback onError, QString password,
                                 RecordCallback onSuccess, std::optional<QString> tokenId,
                                 QString account) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) {
    if (onError) onError(busyFailure());
    co_return;
  }
  api->setInFlight(kUserStatus, true);
  std::exception_ptr failure;
  try {
    SignInRequest request;
    request.account = std::move(account);
    request.password = std::move(password);
    request.tokenId = std::move(tokenId);
    QCoro::Task<UserRecord> signingIn = requestSignIn(*api, std::move(request));
    const UserRecord signedIn = co_await std::move(signingIn);
    // The status refresh marks the request itself.
    api->setInFlight(kUserStatus, false);
    const UserRecord current = co_await state.refreshStatusWithDevices(signedIn.token);
    api->setInFlight(kUserStatus, false);
    if (onSuccess) onSuccess(current);
    state.notifyListeners();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  ApiErrorOptions options;
  options.onError = std::move(onError);
  state.handleApiError(failure, std::move(options));
}

QCoro::Task<> deleteToken(AccountUserState& state, QString tokenId, DeleteTokenOptions options) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) {
    if (options.onError) options.onError(busyFailure());
    co_return;
  }
  api->setInFlight(kUserStatus, true);
  std::exception_ptr failure;
  try {
    QString token = options.token.value_or(QString());
    if (!options.token)
      if (const UserRecord* user = state.currentUser()) token = user->token;
    QCoro::Task<UserRecord> deleting =
        requestTokenDelete(*api, std::move(token), std::move(tokenId));
    const UserRecord record = co_await std::move(deleting);
    if (state.isSignedIn()) {
      state.setUser(record);
      co_await state.storeUser();
    }
    if (options.onDone) options.onDone(record);
    api->setInFlight(kUserStatus, false);
    state.notifyListeners();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  ApiErrorOptions errorOptions;
  errorOptions.onError = std::move(options.onError);
  state.handleApiError(failure, std::move(errorOptions));
}

std::function<void()>& resetPlanStateHook() {
  static std::function<void()> hook;
  return hook;
}

QCoro::Task<> signOut(AccountUserState& state, SignOutOptions options) {
  QString tokenId, token;
  std::optional<Json> kept;
  if (const UserRecord* user = state.currentUser()) {
    const Json& data = user->data;
    if (data.is_object() && data.contains("token") && data["token"].is_object() &&
        data["token"].contains("id") && !data["token"]["id"].is_null())
      tokenId = toQString(data["token"]["id"]);
    token = user->token;
    if (state.hasRole(QStringLiteral("admin"))) {
      // An administrator's role survives the sign-out, and nothing else: no token, no names.
      UserRecord rolesOnly;
      rolesOnly.roles = user->roles;
      Json stored = rolesOnly.toJson();
      stored.erase("data");
      kept = std::move(stored);
    }
  }
  state.setUser(std::nullopt);
  if (auto chat = ServiceLocator::instance().find<ChatTokenService>()) chat->clear();

  std::shared_ptr<ConnectionService> connection;
  try {
    if (kept) {
      const QString userKey = QStringLiteral("user");
      co_await secureStoreWrite(userKey, QString::fromStdString(kept->dump()));
    } else {
      const QString key = QStringLiteral("user");
      co_await secureStoreDelete(key);
    }
    const QString passwordKey = QStringLiteral("password");
    co_await secureStoreDelete(passwordKey);
    connection = ServiceLocator::instance().find<ConnectionService>();
    if (resetPlanStateHook()) resetPlanStateHook()();
    // The server's copy of the token goes only when a host is there to ask.
    if (!options.keepServerToken && !tokenId.isEmpty() && service<HostState>().domainsResolved) {
      runGuarded(deleteSignedOutToken(token, tokenId));
    }
    if (connection && connection->tunnelUp) co_await connection->disconnect();
    if (options.onDone) options.onDone();
  } catch (...) {
    // Sign-out never reports a failure.
  }
  state.notifyListeners();
}

QCoro::Task<SavedCredentials> readSavedCredentials() {
  SavedCredentials out;
  const QString usernameKey = QStringLiteral("username");
  out.username = co_await secureStoreRead(usernameKey);
  const QString passwordKey = QStringLiteral("password");
  out.password = co_await secureStoreRead(passwordKey);
  co_return out;
}

QString savedUsernameFor(const QString& account) {
  const QString trimmed = account.trimmed();
  return isValidPhoneNumber(trimmed) ? normalizePhoneNumber(trimmed) : trimmed;
}

QCoro::Task<> saveCredentials(QString account, QString password) {
  const QString usernameKey = QStringLiteral("username");
  co_await secureStoreWrite(usernameKey, savedUsernameFor(account));
  const QString passwordKey = QStringLiteral("password");
  co_await secureStoreWrite(passwordKey, password);
}

}  // namespace app

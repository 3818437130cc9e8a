#include "account_operations.h"

#include "account_validators.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {

const QString kUserStatus = QStringLiteral("user_status");

AccountRefusal busyFailure() {
  return AccountRefusal(service<LocaleModel>().translate(QStringLiteral("account_request_busy")));
}

}  // namespace

bool userStatusInFlight() { return backendApi()->isInFlight(kUserStatus); }

// By the time the answer comes the state may hold a new session (whose record the old answer
// must not replace, and which an old token's refusal must not end) or be gone.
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

QCoro::Task<Json> checkDeviceLimit(UserModel& state, QString password, QString account) {
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    QCoro::Task<Json> checking =
        requestDeviceLimitCheck(*api, std::move(password), std::move(account));
    Json tokens = co_await std::move(checking);
    co_return tokens;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(state.handleApiError(failure));
}

QCoro::Task<UserRecord> signInWithPassword(UserModel& state, QString password,
                                           std::optional<QString> tokenId, QString account) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) throw busyFailure();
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
    UserRecord current = co_await state.refreshStatusWithDevices(signedIn.token);
    api->setInFlight(kUserStatus, false);
    state.notifyListeners();
    co_return current;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  std::rethrow_exception(state.handleApiError(failure));
}

QCoro::Task<UserRecord> deleteToken(UserModel& state, QString tokenId,
                                    std::optional<QString> token) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) throw busyFailure();
  api->setInFlight(kUserStatus, true);
  std::exception_ptr failure;
  try {
    QString loginToken = token.value_or(QString());
    if (!token)
      if (const UserRecord* user = state.currentUser()) loginToken = user->token;
    QCoro::Task<UserRecord> deleting =
        requestTokenDelete(*api, std::move(loginToken), std::move(tokenId));
    UserRecord record = co_await std::move(deleting);
    if (state.isSignedIn()) {
      state.setUser(record);
      co_await state.storeUser();
    }
    api->setInFlight(kUserStatus, false);
    state.notifyListeners();
    co_return record;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  std::rethrow_exception(state.handleApiError(failure));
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

QCoro::Task<> forgetSavedPassword() {
  const QString passwordKey = QStringLiteral("password");
  co_await secureStoreDelete(passwordKey);
}

}  // namespace app

#pragma once
// The user-state operations of the password sign-in and the sign-out: the device-limit check,
// the sign-in with its status refresh, the removal of a login token and the sign-out with its
// clean-up, and the remembered sign-in credentials (secure keys "username" and "password").
//
// They never throw: failures go to the callbacks through AccountUserState::handleApiError.
// The in-flight mark "user_status" of the API client is the one guard shared with the status
// refresh: an operation that finds it set sends nothing and fails at once with the retryable
// "account_request_busy" text, so that no page waits for an answer that never comes.

#include "account_user_state.h"

#include "app/core/json.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

using ErrorCallback = std::function<void(std::exception_ptr)>;
using RecordCallback = std::function<void(const UserRecord&)>;

// True while a user-status request (or an operation that changes the user) runs.
bool userStatusInFlight();

QCoro::Task<> checkDeviceLimit(AccountUserState& state, ErrorCallback onError, QString password,
                               std::function<void(const Json&)> onResult, QString account);

QCoro::Task<> signInWithPassword(AccountUserState& state, ErrorCallback onError, QString password,
                                 RecordCallback onSuccess, std::optional<QString> tokenId,
                                 QString account);

struct DeleteTokenOptions {
  ErrorCallback onError;
  RecordCallback onDone;
  std::optional<QString> token;  // the login token to send; the current user's by default
};
QCoro::Task<> deleteToken(AccountUserState& state, QString tokenId,
                          DeleteTokenOptions options = {});

struct SignOutOptions {
  std::function<void()> onDone;
  bool keepServerToken = false;
};
// Ends the session on this device. The local clean-up runs whether or not a backend host has
// been chosen; only the removal of the login token on the server needs one.
QCoro::Task<> signOut(AccountUserState& state, SignOutOptions options = {});

// What sign-out asks of the plan folders (AccessModel.reset, StoreModel.reset); set by them.
std::function<void()>& resetPlanStateHook();

// The remembered credentials. Written only after a successful sign-in; the password goes only
// to the secure store and is removed at sign-out.
struct SavedCredentials {
  std::optional<QString> username, password;
};
QCoro::Task<SavedCredentials> readSavedCredentials();
// "username": a phone account as its normalised digits, else the trimmed text.
QString savedUsernameFor(const QString& account);
QCoro::Task<> saveCredentials(QString account, QString password);

}  // namespace app

#pragma once
// The user-state operations of the password sign-in: the device-limit check, the sign-in with
// its status refresh and the removal of a login token, and the remembered sign-in credentials
// (secure keys "username" and "password"). Sign-out is the user model's own (app/account_centre).
//
// Each gives its result or throws the failure that UserModel::handleApiError made of it
// (SessionEnded when it ended the session: the model tells the user, the caller shows nothing).
// The in-flight mark "user_status" of the API client is the one guard shared with the status
// refresh: an operation that finds it set sends nothing and fails at once with the retryable
// "account_request_busy" text, so that no page waits for an answer that never comes.

#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class UserModel;

// True while a user-status request (or an operation that changes the user) runs.
bool userStatusInFlight();

// An empty list when the sign-in may go ahead, else the account's login tokens (the device
// limit is reached: one must go).
QCoro::Task<Json> checkDeviceLimit(UserModel& state, QString password, QString account);

// Signs in, replacing the login token `tokenId` when given, and loads the status with the
// device list: the record, adopted and stored. The listeners hear of it.
QCoro::Task<UserRecord> signInWithPassword(UserModel& state, QString password,
                                           std::optional<QString> tokenId, QString account);

// Removes a login token on the server with the current user's login token (or `token`): the
// server's answer, which a signed-in user's record becomes.
QCoro::Task<UserRecord> deleteToken(UserModel& state, QString tokenId,
                                    std::optional<QString> token = std::nullopt);

// The server's copy of a signed-out session's login token, removed in the background (the
// sign-out does not wait for it). It touches no user state and never fails.
QCoro::Task<> deleteSignedOutToken(QString token, QString tokenId);

// The remembered credentials. Written only after a successful sign-in; the password goes only
// to the secure store and is removed at sign-out.
struct SavedCredentials {
  std::optional<QString> username, password;
};
QCoro::Task<SavedCredentials> readSavedCredentials();
// "username": a phone account as its normalised digits, else the trimmed text.
QString savedUsernameFor(const QString& account);
QCoro::Task<> saveCredentials(QString account, QString password);
// Sign-out: the password goes, the user name stays for the next sign-in.
QCoro::Task<> forgetSavedPassword();

}  // namespace app

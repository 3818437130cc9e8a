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

#include "signup_requests.h"

#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class UserModel;

// True while a user-status request (or an operation that changes the user) runs.
bool userStatusInFlight();

// Throws a failed user call's failure as UserModel::handleApiError makes it (with `notify` for
// the listeners); as it came when the model is gone meanwhile.
[[noreturn]] void rethrowReported(const QPointer<UserModel>& model, std::exception_ptr failure,
                                  bool notify = true);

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

// The sign-up and password-set procedures. A code request stores the picture code of its answer
// ("base64_verification_image") in CaptchaImages under the trimmed account. Failures come back
// as handleApiError made them (code requests and suggestions without notifying).
QCoro::Task<Json> sendVerificationCode(UserModel& state, VerificationCodeRequest request);
// Signs the new account up and in, then loads its status with the new login token (marking the
// user new and never purchased): the adopted record. Busy rule as for the sign-in.
QCoro::Task<UserRecord> signUp(UserModel& state, SignUpRequest request);
// Sets the new password and signs in with it: the adopted record. Busy rule as for the sign-in.
QCoro::Task<UserRecord> setPassword(UserModel& state, QString code, QString password,
                                    QString account);
QCoro::Task<QStringList> loadUsernameSuggestions(UserModel& state);

// The picture codes of user-name accounts, by trimmed account text, for the process (a service
// of the locator). A picture is shown only when it is an image of at most kMaxSide pixels a
// side in at most kMaxBytes; it is decoded with an allocation limit.
class CaptchaImages {
 public:
  static constexpr qsizetype kMaxBytes = 1024 * 1024;
  static constexpr int kMaxSide = 2000;
  // Decodes standard base64 and keeps the bytes (a new picture replaces the old); false, and
  // nothing kept, for a text that is not base64 or decodes to more than kMaxBytes.
  bool store(const QString& account, const QString& base64);
  std::optional<QByteArray> bytes(const QString& account) const;
  // The picture to show; a null image when there is none or it may not be shown.
  QImage image(const QString& account) const;
  // The kept bytes as base64 when image() is not null (what the view's data image reads).
  QString viewData(const QString& account) const;

 private:
  QHash<QString, QByteArray> images_;
};

// A launch parameter the sign-up sends ("channel", "u"): only a text of letters, digits, "_",
// "." and "-", at most 200 characters (64 for "u"); anything else counts as absent.
std::optional<QString> signUpLaunchValue(const QString& key);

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

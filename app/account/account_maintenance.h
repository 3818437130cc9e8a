#pragma once
// Account maintenance: the user names linked to this device (user-name recovery), the deletion
// of the account, the change of its e-mail address or phone number with a verification code,
// and the change of its password. The requests check their input before anything is sent and
// turn each refusal into its translated text (AccountRefusal); a transport "error" is
// ApiException. The operations report a failure through UserModel::handleApiError and then
// throw it (SessionEnded when it ended the session).

#include "app/core/models/user_record.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;
class UserModel;

// POST "/api/v3/users/contact/get" (every API mode) without parameters of its own: the names
// in the server's order (masked ones hold "•").
QCoro::Task<QStringList> requestRecoverableUsernames(BackendApiClient& api);
// POST "/api/v3/user/delete" (legacy "/api/app/user/delete") with "uid" and "token". Only
// data.status "ok" is a deleted account; any other answer is a refusal.
QCoro::Task<> requestAccountDeletion(BackendApiClient& api, QString token, QString uid);

// A contact change: "email" or "phone", the new contact, the account password; the e-mail
// form's confirmation text (none for the phone form) and the code of the second step.
struct ContactChange {
  QString type;
  QString contact;
  QString password;
  std::optional<QString> confirmation;
  QString code;
};
// POST "/api/v3/users/contact/verify/send": "type", "contact", "password", "token".
QCoro::Task<> requestContactCode(BackendApiClient& api, ContactChange change,
                                 std::optional<QString> currentContact, QString token);
// POST "/api/v3/users/contact/verify/confirm": "type", "contact", "code" (as typed), "password",
// "token".
QCoro::Task<> requestContactConfirm(BackendApiClient& api, ContactChange change,
                                    std::optional<QString> currentContact, QString token);
// POST "/api/v3/users/password/reset": "new_password" (untrimmed), "token".
QCoro::Task<> requestPasswordReset(BackendApiClient& api, QString newPassword, QString token);

// The input check of a new password (before the current one is checked or anything is sent):
// the refusal text, none when it may be sent.
std::optional<QString> newPasswordProblem(const QString& newPassword);
// Whether a verification code reads as a whole number: an optional sign and decimal digits, or
// "0x" and hexadecimal digits.
bool isWholeNumberCode(const QString& code);

QCoro::Task<QStringList> loadRecoverableUsernames(UserModel& state);
// Deletes the account on the server; once the server said "ok", forgets it on this device
// (UserModel::forgetDeletedAccount: nothing of it stays, the tunnel goes down).
QCoro::Task<> deleteAccount(UserModel& state);
// Sends the code of a contact change to the new contact (without notifying on failure).
QCoro::Task<> sendContactCode(UserModel& state, ContactChange change);
// Confirms the change with its code, then loads the status: the new record. While a status
// request is in flight it sends nothing and fails at once with the retryable
// "account_request_busy".
QCoro::Task<UserRecord> confirmContactChange(UserModel& state, ContactChange change);
// Checks the current password with the account-password check (its lockout applies) and only
// then sends the new one (without notifying on failure).
QCoro::Task<> changePassword(UserModel& state, QString currentPassword, QString newPassword);

// The confirmation word of the deletion: the typed text, trimmed and in lower case, equals the
// word of "confirm_delete_account" in the current language, trimmed and in lower case.
bool deletionConfirmationMatches(const QString& typed);

}  // namespace app

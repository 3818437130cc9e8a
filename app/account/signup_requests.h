#pragma once
// The backend requests of the two account procedures: the verification code (or, for an account
// that is only a user name, a picture code), the sign-up, the password set and the user-name
// suggestions, with the checks each makes before anything is sent and how each refusal of the
// server becomes a translated message (key lists tried from the specific to the generic).
//
// Like the sign-in requests they fail with ApiException for a transport "error" and with
// AccountRefusal (the translated text, or the server's reason where no row names it) for a
// refusal or a failed check.

#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// "register" unless the text is "pass_set".
QString normalizedPageKind(const QString& page);
// The account kind the backend is told when the caller gives none: "phone" for a phone number,
// else "email" for an e-mail address, else "username".
QString derivedAccountKind(const QString& account);

// The key lists behind the refusals; none for a reason that no row names (the reason itself
// is then the message).
std::optional<QStringList> verificationRefusalKeys(const QString& reason, const QString& page,
                                                   const QString& kind);
std::optional<QStringList> signUpRefusalKeys(const QString& reason, const QString& kind);
std::optional<QStringList> passwordSetRefusalKeys(const QString& reason, const QString& kind);

struct VerificationCodeRequest {
  std::optional<QString> kind;  // none: derived from the account
  bool resend = false;
  QString page = QStringLiteral("register");  // "register" or "pass_set"
  QString account;                            // as typed
};
// POST "/api/v3/send_verification/signup" or ".../password_reset" (legacy
// "/light/email/verifywithapp/v2" or "/light/email/verifywithappchange/v2"): the answer's data.
QCoro::Task<Json> requestVerificationCode(BackendApiClient& api, VerificationCodeRequest request);

struct SignUpRequest {
  QString kind;                    // "email", "phone" or "username"
  std::optional<QString> channel;  // none: the application's channel
  QString code;
  QString invitationCode;
  bool newsletter = false;
  QString password;
  QString account;
};
// POST "/api/v3/user/signup" (legacy "/light/dispatch/v2?cmd=signup_verify"), then the sign-in
// of the new account: its record.
QCoro::Task<UserRecord> requestSignUp(BackendApiClient& api, SignUpRequest request);

// POST "/api/v3/user/change" (legacy "/light/dispatch/v2?cmd=change"), then the sign-in with
// the new password: the record.
QCoro::Task<UserRecord> requestPasswordSet(BackendApiClient& api, QString code, QString password,
                                           QString account);

// POST "/api/v3/username/suggestion" (every API mode): the suggested names, maybe none.
QCoro::Task<QStringList> requestUsernameSuggestions(BackendApiClient& api);

}  // namespace app

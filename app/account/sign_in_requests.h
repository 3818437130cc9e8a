#pragma once
// The backend requests of the password sign-in, the device-limit check and the removal of a
// login token, and how each refusal of the server becomes a translated message.
//
// Account requests fail in two ways: ApiException when the transport answer holds "error", and
// AccountRefusal, whose message is the already translated text of the server's refusal (or the
// raw reason where no rule translates it), when data.status is not "ok".

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// A refusal of the server (or a check before sending) as the user reads it.
class AccountRefusal : public AppError {
 public:
  explicit AccountRefusal(QString message, std::optional<QString> reason = std::nullopt)
      : AppError(message), message_(std::move(message)), reason_(std::move(reason)) {}
  const QString& message() const { return message_; }
  // The server's reason, when the refusal came from the server.
  const std::optional<QString>& reason() const { return reason_; }

 private:
  QString message_;
  std::optional<QString> reason_;
};

// The message a failed user call shows: the refusal's or the exception's text; none when it
// has none.
std::optional<QString> failureMessage(const std::exception_ptr& error);

// What start-up reads once of the device: sent by the sign-in requests and shown in the
// device list.
struct DeviceFacts {
  QString name, model, osVersion;
};
const DeviceFacts& deviceFacts();

// The key lists behind the messages (tried from the specific to the generic).
QStringList requiredFieldsKeys(const QString& kind);
// For the credential refusals ("not found…", "invalid user or password", "not active user",
// "suspicious activity"); none for any other reason.
std::optional<QStringList> credentialRefusalKeys(const QString& reason, const QString& kind);
// The text of a QR sign-in refusal: a translation key, or the reason itself when no row names
// it, "login_failed" for no reason.
QString qrLoginErrorKey(const std::optional<QString>& reason);
QString qrLoginErrorText(const std::optional<QString>& reason);
// The message a sign-in refusal shows: translated where a rule names it, else the reason.
QString signInRefusalMessage(const std::optional<QString>& reason, const QString& kind,
                             bool qrMode);

struct SignInRequest {
  QString account;
  QString password;
  std::optional<QString> tokenId;  // the login token the sign-in replaces
  std::optional<QString> qrToken;  // QR mode when not empty
};
// POST "/api/v3/user/signin" (legacy "/light/dispatch/v2?cmd=signin").
QCoro::Task<UserRecord> requestSignIn(BackendApiClient& api, SignInRequest request);

// POST "/api/v3/user/check-device-limit" (legacy "/light/dispatch/v2?cmd=catuser"): an empty
// list when the sign-in may go ahead, else the account's login tokens.
QCoro::Task<Json> requestDeviceLimitCheck(BackendApiClient& api, QString password, QString account);

// POST "/api/v3/user/token/delete" (legacy "/api/app/user/token/delete") with "token" and "tid".
QCoro::Task<UserRecord> requestTokenDelete(BackendApiClient& api, QString loginToken,
                                           QString tokenId);

}  // namespace app

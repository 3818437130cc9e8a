/*
 * Sends the password or QR sign-in, the device-limit check and the token removal, and picks the
 * text for a refusal. The requests follow one path: fill the parameters, pick an endpoint, await
 * the answer, let dataOrThrow raise transport errors, then read "status" and "reason". Account
 * text first goes through classifyAccount, which supplies the name sent, the kind sent as "type"
 * and the kind used in translation keys. The key functions only map strings, so a new server
 * reason is handled there and not in the coroutines. failureMessage closes the path by turning a
 * caught exception back into text.
 */
#include "sign_in_requests.h"

#include "account_validators.h"
#include "request_support.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/signing.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QSysInfo>

namespace app {

namespace {

using account_wire::addTagDigests;
using account_wire::dataOrThrow;
using account_wire::textOf;
using account_wire::tr;
using account_wire::trFirst;

// Gate for credentialRefusalKeys(), by exact and case-sensitive match. The "not found" variants
// share their keys with "invalid user or password", so the message does not tell whether the
// account or the password was wrong.
bool isCredentialReason(const QString& reason) {
  static const QStringList reasons = {QStringLiteral("not found"),
                                      QStringLiteral("not found phone"),
                                      QStringLiteral("not found email"),
                                      QStringLiteral("not found username"),
                                      QStringLiteral("invalid user or password"),
                                      QStringLiteral("not active user"),
                                      QStringLiteral("suspicious activity")};
  return reasons.contains(reason);
}

}  // namespace

const DeviceFacts& deviceFacts() {
  // The lambda runs once, on the first call, and later calls return the same object.
  // AppConfigService must be available by that first call.
  static const DeviceFacts facts = [] {
    DeviceFacts f;
    f.name = QSysInfo::machineHostName();
    // Joined as for example "windows x86_64".
    f.model = QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::currentCpuArchitecture();
    f.osVersion = service<AppConfigService>().osVersion();
    return f;
  }();
  return facts;
}

QStringList requiredFieldsKeys(const QString& kind) {
  // For kind "email" the fourth key is "email_login_required_fields"; the other four do not depend
  // on the kind.
  return {QStringLiteral("user_account_login_required_fields"),
          QStringLiteral("username_login_required_fields"),
          QStringLiteral("email_or_phone_login_required_fields"),
          kind + QStringLiteral("_login_required_fields"), QStringLiteral("login_required_fields")};
}

// The special keys go in front and the general ones always follow as a fallback. "not active user"
// with kind "phone" gives six keys, starting with login_account_inactive, phone_inactive and
// account_inactive; "invalid user or password" gives just the last three.
std::optional<QStringList> credentialRefusalKeys(const QString& reason, const QString& kind) {
  if (!isCredentialReason(reason)) return std::nullopt;
  QStringList keys;
  if (reason == QLatin1String("suspicious activity"))
    keys << QStringLiteral("login_account_suspicious_activity")
         << kind + QStringLiteral("_suspicious_activity")
         << QStringLiteral("account_suspicious_activity");
  if (reason == QLatin1String("not active user"))
    keys << QStringLiteral("login_account_inactive") << kind + QStringLiteral("_inactive")
         << QStringLiteral("account_inactive");
  keys << QStringLiteral("user_account_login_credential_invalid")
       << kind + QStringLiteral("_login_credential_invalid")
       << QStringLiteral("login_credential_invalid");
  return keys;
}

QString qrLoginErrorKey(const std::optional<QString>& reason) {
  if (!reason) return QStringLiteral("login_failed");
  // No row may map a reason to itself: qrLoginErrorText() takes an unchanged string as the sign
  // that there was no row and skips the translation.
  static const QHash<QString, QString> table = {
      {QStringLiteral("invalid sign"), QStringLiteral("qr_invalid_request")},
      {QStringLiteral("invalid request"), QStringLiteral("qr_invalid_request")},
      {QStringLiteral("invalid token"), QStringLiteral("qr_invalid_token")},
      {QStringLiteral("expired qr token"), QStringLiteral("qr_expired")},
      {QStringLiteral("already confirmed qr token"), QStringLiteral("qr_already_confirmed")},
      {QStringLiteral("already scanned qr token"), QStringLiteral("qr_already_scanned")},
      {QStringLiteral("unconfirmed qr token"), QStringLiteral("qr_unconfirmed")},
      {QStringLiteral("qr token bound to another device"), QStringLiteral("qr_declined")},
      {QStringLiteral("invalid qr login mode"), QStringLiteral("qr_wrong_flow")},
      {QStringLiteral("unscanned qr token"), QStringLiteral("qr_wrong_flow")},
      {QStringLiteral("not active user"), QStringLiteral("account_inactive")},
      {QStringLiteral("invalid link"), QStringLiteral("device_limit_reached")},
  };
  return table.value(*reason, *reason);
}

QString qrLoginErrorText(const std::optional<QString>& reason) {
  const QString key = qrLoginErrorKey(reason);
  // A reason without a row is shown as it came, untranslated.
  if (reason && key == *reason) return key;
  return tr(key);
}

QString signInRefusalMessage(const std::optional<QString>& reason, const QString& kind,
                             bool qrMode) {
  if (!reason) return QString();  // the user state's handler shows "unexpected_error"
  // Credential rules come first, so "not active user" gets the login_account_inactive keys even in
  // QR mode, not the row of the QR table.
  if (auto keys = credentialRefusalKeys(*reason, kind)) return trFirst(*keys);
  if (*reason == QLatin1String("invalid link")) return tr(QStringLiteral("device_limit_reached"));
  // "invalid token" is read as a QR problem only in QR mode; a password sign-in returns that
  // reason as it came.
  if (*reason == QLatin1String("expired qr token") ||
      *reason == QLatin1String("unconfirmed qr token") ||
      (qrMode && *reason == QLatin1String("invalid token")))
    return qrLoginErrorText(reason);
  return *reason;
}

// The request is taken by value so it lives in the coroutine's frame; api is a reference and must
// outlive the task. The checks before sending also throw inside the coroutine, so their refusal
// reaches the caller when the task is awaited.
QCoro::Task<UserRecord> requestSignIn(BackendApiClient& api, SignInRequest request) {
  // An empty token counts as none and leads to the password branch. In QR mode account and
  // password are ignored and kind stays empty.
  const bool qrMode = request.qrToken && !request.qrToken->isEmpty();
  Json params = Json::object();
  QString kind;
  if (qrMode) {
    params["login_method"] = "qr";
    params["qr_token"] = toStd(*request.qrToken);
  } else {
    const ClassifiedAccount account = classifyAccount(request.account);
    kind = account.kind;
    if (account.name.isEmpty() || request.password.isEmpty())
      throw AccountRefusal(trFirst(requiredFieldsKeys(kind)));
    params["name"] = toStd(account.name);
    params["password"] = toStd(request.password);
    params["type"] = toStd(kind);
    if (account.originalUsername) params["original_username"] = toStd(*account.originalUsername);
  }
  if (request.tokenId && !request.tokenId->isEmpty()) params["tid"] = toStd(*request.tokenId);
  const DeviceFacts& device = deviceFacts();
  params["device_model"] = toStd(device.model);
  params["device_name"] = toStd(device.name);
  params["device_os_version"] = toStd(device.osVersion);
  // Digests are assigned by key, so one with the same name as a parameter set above would replace
  // it.
  addTagDigests(params);

  RequestOptions options;
  options.params = std::move(params);
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/signin"),
                                   QStringLiteral("/light/dispatch/v2?cmd=signin"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  if (textOf(data, "status") == QStringLiteral("ok")) co_return UserRecord::fromServerData(data);
  const std::optional<QString> reason = textOf(data, "reason");
  throw AccountRefusal(signInRefusalMessage(reason, kind, qrMode), reason);
}

// The password comes before the account. Both are QString, so swapped arguments would still
// compile.
QCoro::Task<Json> requestDeviceLimitCheck(BackendApiClient& api, QString password,
                                          QString account) {
  const ClassifiedAccount classified = classifyAccount(account);
  if (classified.name.isEmpty() || password.isEmpty())
    throw AccountRefusal(trFirst(requiredFieldsKeys(classified.kind)));
  if (hasInvalidCharacters(classified.name) || hasInvalidCharacters(password))
    throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  Json params = Json::object();
  params["name"] = toStd(classified.name);
  params["password"] = toStd(password);
  params["type"] = toStd(classified.kind);
  if (classified.originalUsername)
    params["original_username"] = toStd(*classified.originalUsername);
  addTagDigests(params);

  RequestOptions options;
  options.params = std::move(params);
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/check-device-limit"),
                                   QStringLiteral("/light/dispatch/v2?cmd=catuser"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  // The empty array is the go-ahead; a caller tells the two outcomes apart by whether the list has
  // entries.
  if (textOf(data, "status") == QStringLiteral("ok")) co_return Json::array();
  const std::optional<QString> reason = textOf(data, "reason");
  if (reason) {
    if (auto keys = credentialRefusalKeys(*reason, classified.kind))
      throw AccountRefusal(trFirst(*keys), reason);
    if (*reason == QLatin1String("invalid link")) {
      // A reached limit with tokens is an answer, not a failure: the list is returned. Without
      // tokens there is nothing to return and it becomes a refusal. data is const, so indexing
      // cannot create a missing key and contains() has to be tested first.
      if (data.contains("tokens") && data["tokens"].is_array() && !data["tokens"].empty()) {
        Json tokens = data["tokens"];
        co_return tokens;
      }
      throw AccountRefusal(tr(QStringLiteral("device_limit_reached")), reason);
    }
  }
  throw AccountRefusal(reason.value_or(QString()), reason);
}

QCoro::Task<UserRecord> requestTokenDelete(BackendApiClient& api, QString loginToken,
                                           QString tokenId) {
  Json params = Json::object();
  params["token"] = toStd(loginToken);
  params["tid"] = toStd(tokenId);
  RequestOptions options;
  options.params = std::move(params);
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/token/delete"),
                                   QStringLiteral("/api/app/user/token/delete"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  // A refused removal ("invalid token", "invalid user") is a failure, not an empty record to
  // adopt; a record that only reports the plan's end is still the answer.
  const std::optional<QString> status = textOf(data, "status");
  const std::optional<QString> reason = textOf(data, "reason");
  // A missing status or reason compares unequal to any text, so an answer with neither is refused,
  // while "not time" or "not flow" passes whatever the status.
  if (status != QStringLiteral("ok") && reason != QStringLiteral("not time") &&
      reason != QStringLiteral("not flow"))
    throw AccountRefusal(reason.value_or(QString()), reason);
  co_return UserRecord::fromServerData(data);
}

// Rethrows the stored exception to recover its type. Handlers are tried in order, so the two types
// with a message() of their own must stay ahead of std::exception. Empty text becomes no value,
// which lets the caller choose a default.
std::optional<QString> failureMessage(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefusal& r) {
    return r.message().isEmpty() ? std::nullopt : std::optional<QString>(r.message());
  } catch (const ApiException& a) {
    return a.message().isEmpty() ? std::nullopt : std::optional<QString>(a.message());
  } catch (const std::exception& e) {
    const QString text = QString::fromStdString(e.what());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
  } catch (...) {
  }
  // Reached for exceptions that do not derive from std::exception.
  return std::nullopt;
}

}  // namespace app

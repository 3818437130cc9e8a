/*
 * Implements account maintenance in two layers. The request functions check their input, send it
 * and turn a refusal into an AccountRefusal, without touching the user model. The operations take
 * the token and current contact from the model, call the request, and pass a failure to
 * rethrowReported once the catch block is left. They hold the model through a QPointer, since it
 * may be destroyed while a request is pending. The contact change also holds the "user_status"
 * mark, which it shares with the sign-in operations, so the two cannot overlap.
 */
#include "account_maintenance.h"

#include "account_operations.h"
#include "account_validators.h"
#include "request_support.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

#include <QPointer>
#include <QRegularExpression>

namespace app {

namespace {

using account_wire::dataOrThrow;
using account_wire::isOk;
using account_wire::textOf;
using account_wire::tr;
using account_wire::trFirst;

const QString kUserStatus = QStringLiteral("user_status");

// The comparison is exact and case-sensitive: "Already exists" does not match "already exists". A
// missing reason matches nothing.
bool oneOf(const std::optional<QString>& reason, std::initializer_list<const char*> texts) {
  if (!reason) return false;
  for (const char* t : texts)
    if (*reason == QLatin1String(t)) return true;
  return false;
}

// The refusal texts both steps of a contact change share; none for a reason they do not name.
std::optional<QString> contactRefusalText(const std::optional<QString>& reason,
                                          const QString& type) {
  // The spellings are compared as they stand, so dropping one would let that answer fall through
  // to the raw reason text. The key for the type comes before the general one: for "email" the
  // list is "email_exist", then "account_exist".
  if (oneOf(reason, {"already exsited", "already existed", "already exists"}))
    return trFirst({type + QStringLiteral("_exist"), QStringLiteral("account_exist")});
  if (oneOf(reason, {"not found", "not found email", "not found phone", "not found username"}))
    return trFirst({type + QStringLiteral("_not_found"), QStringLiteral("account_not_found")});
  if (oneOf(reason, {"invalid email", "invalid phone", "invalid username"}))
    return trFirst(
        {type + QStringLiteral("_not_accepted"), QStringLiteral("account_not_accepted")});
  if (oneOf(reason, {"invalid password"})) return tr(QStringLiteral("password_invalid"));
  // The caller goes on with its own reasons and at last falls back to the server's text.
  return std::nullopt;
}

// The checks both steps share after their own first ones: e-mail form, length, the same contact.
void checkNewContact(const ContactChange& change, const std::optional<QString>& current) {
  const QString& type = change.type;
  // The form check and the confirmation below apply to "email"; a "phone" goes straight to the
  // length check.
  if (type == QLatin1String("email") && !isValidEmail(change.contact))
    throw AccountRefusal(tr(type + QStringLiteral("_invalid")));
  // Compared as typed, with no trimming or change of case. Without a confirmation text the
  // comparison is skipped.
  if (type == QLatin1String("email") && change.confirmation &&
      change.contact != *change.confirmation)
    throw AccountRefusal(tr(QStringLiteral("email_mismatch")));
  // Both limits are allowed: 6 and 32 characters pass, 5 and 33 are refused.
  if (change.contact.size() < 6 || change.contact.size() > 32)
    throw AccountRefusal(trFirst(
        {type + QStringLiteral("_invalid_length"), QStringLiteral("account_invalid_length")}));
  // Without a known current contact there is nothing to compare, and the change goes on.
  if (current && change.contact == *current)
    throw AccountRefusal(tr(type + QStringLiteral("_new_same_msg")));
}

// Path and parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; the client is a reference and must outlive the call. The returned data may still be a
// refusal, so callers have to test it with isOk.
QCoro::Task<Json> post(BackendApiClient& api, QString path, Json params) {
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = std::move(params);
  const ApiResult result = co_await api.request(path, std::move(options));
  Json data = dataOrThrow(result);
  co_return data;
}

// Gives an empty token when nobody is signed in; the requests do not check for that and send it as
// it is.
QString loginTokenOf(const UserModel& state) {
  const UserRecord* user = state.currentUser();
  return user ? user->token : QString();
}

// Anything other than "phone" is answered with the e-mail address. With no user the result is
// empty, which switches off the same-contact check.
std::optional<QString> currentContactOf(const UserModel& state, const QString& type) {
  const UserRecord* user = state.currentUser();
  if (!user) return std::nullopt;
  return type == QLatin1String("phone") ? user->phone : user->email;
}

AccountRefusal busyFailure() { return AccountRefusal(tr(QStringLiteral("account_request_busy"))); }

}  // namespace

QCoro::Task<QStringList> requestRecoverableUsernames(BackendApiClient& api) {
  const QString path = QStringLiteral("/api/v3/users/contact/get");
  Json params = Json::object();
  const Json data = co_await post(api, path, std::move(params));
  if (!isOk(data)) {
    // The server's reason serves both as the refusal's text and as its reason; without one the
    // text is empty.
    const std::optional<QString> reason = textOf(data, "reason");
    throw AccountRefusal(reason.value_or(QString()), reason);
  }
  QStringList names;
  // An "ok" without a "usernames" array is a valid answer and gives an empty list.
  if (data.contains("usernames") && data["usernames"].is_array()) {
    for (const Json& n : data["usernames"]) {
      // A list that is not all texts is a broken answer, not a shorter list.
      if (!n.is_string()) throw AccountRefusal(QString());
      names << toQString(n);
    }
  }
  co_return names;
}

QCoro::Task<> requestAccountDeletion(BackendApiClient& api, QString token, QString uid) {
  Json params = Json::object();
  params["uid"] = toStd(uid);
  params["token"] = toStd(token);
  // Does not go through post(): the path depends on the API mode, and the transport stays at the
  // default of RequestOptions.
  RequestOptions options;
  options.params = std::move(params);
  const QString path =
      pickApiPath(QStringLiteral("/api/v3/user/delete"), QStringLiteral("/api/app/user/delete"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  // Only an "ok" deleted the account: anything else leaves it (and this device's data) as it was.
  if (!isOk(data)) {
    const std::optional<QString> reason = textOf(data, "reason");
    throw AccountRefusal(reason.value_or(QString()), reason);
  }
}

QCoro::Task<> requestContactCode(BackendApiClient& api, ContactChange change,
                                 std::optional<QString> currentContact, QString token) {
  // Refers into the by-value parameter, which lives in the coroutine's frame, so it stays valid
  // across the co_await as long as change is not moved from.
  const QString& type = change.type;
  // Comes first so that an empty field is reported as missing and not as a wrong length or form.
  if (change.contact.isEmpty() || change.password.isEmpty())
    throw AccountRefusal(trFirst({type + QStringLiteral("_update_code_required_fields"),
                                  QStringLiteral("update_code_required_fields"),
                                  type + QStringLiteral("_update_required_fields"),
                                  QStringLiteral("update_required_fields")}));
  if (hasInvalidCharacters(change.contact) || hasInvalidCharacters(change.password))
    throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  checkNewContact(change, currentContact);
  Json params = Json::object();
  params["type"] = toStd(type);
  params["contact"] = toStd(change.contact);
  params["password"] = toStd(change.password);
  params["token"] = toStd(token);
  const QString path = QStringLiteral("/api/v3/users/contact/verify/send");
  const Json data = co_await post(api, path, std::move(params));
  if (isOk(data)) co_return;
  // From here on the refusals carry the server's reason as well; those of the input checks above
  // have a text alone.
  const std::optional<QString> reason = textOf(data, "reason");
  // The reasons shared by both steps are tried first, then the timeouts of sending a code, and
  // last the server's own text.
  if (auto text = contactRefusalText(reason, type)) throw AccountRefusal(*text, reason);
  if (oneOf(reason, {"email server timeout", "phone server timeout", "sms server timeout",
                     "server timeout", "timeout"}))
    throw AccountRefusal(trFirst({type + QStringLiteral("_verification_server_timeout"),
                                  QStringLiteral("verification_server_timeout")}),
                         reason);
  throw AccountRefusal(reason.value_or(QString()), reason);
}

QCoro::Task<> requestContactConfirm(BackendApiClient& api, ContactChange change,
                                    std::optional<QString> currentContact, QString token) {
  const QString& type = change.type;
  // Unlike the first step, this one also needs the code.
  if (change.contact.isEmpty() || change.code.isEmpty() || change.password.isEmpty())
    throw AccountRefusal(trFirst({type + QStringLiteral("_update_required_fields"),
                                  QStringLiteral("update_required_fields")}));
  if (hasInvalidCharacters(change.contact) || hasInvalidCharacters(change.password) ||
      hasInvalidCharacters(change.code))
    throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  // The second step has no confirmation text to compare.
  change.confirmation.reset();
  checkNewContact(change, currentContact);
  // Checked after the contact, so with both wrong the user hears about the contact first.
  if (!isWholeNumberCode(change.code))
    throw AccountRefusal(tr(QStringLiteral("verification_code_invalid")));
  Json params = Json::object();
  params["type"] = toStd(type);
  params["contact"] = toStd(change.contact);
  params["code"] = toStd(change.code);
  params["password"] = toStd(change.password);
  params["token"] = toStd(token);
  const QString path = QStringLiteral("/api/v3/users/contact/verify/confirm");
  const Json data = co_await post(api, path, std::move(params));
  if (isOk(data)) co_return;
  const std::optional<QString> reason = textOf(data, "reason");
  // The same text as for a malformed code above, but with the reason attached because the server
  // refused it.
  if (oneOf(reason, {"invalid code"}))
    throw AccountRefusal(tr(QStringLiteral("verification_code_invalid")), reason);
  if (auto text = contactRefusalText(reason, type)) throw AccountRefusal(*text, reason);
  throw AccountRefusal(reason.value_or(QString()), reason);
}

// Reports the first problem found, in the order empty, invalid character, length. The length is
// that of the untrimmed text, so spaces at the ends count.
std::optional<QString> newPasswordProblem(const QString& newPassword) {
  if (newPassword.isEmpty())
    return trFirst(
        {QStringLiteral("pass_update_required_fields"), QStringLiteral("update_required_fields")});
  if (hasInvalidCharacters(newPassword)) return tr(QStringLiteral("invalid_character"));
  if (newPassword.size() < 6 || newPassword.size() > 32)
    return tr(QStringLiteral("pass_invalid_length"));
  return std::nullopt;
}

QCoro::Task<> requestPasswordReset(BackendApiClient& api, QString newPassword, QString token) {
  // changePassword has made this check already; repeating it here covers callers that use the
  // request directly.
  if (auto problem = newPasswordProblem(newPassword)) throw AccountRefusal(*problem);
  Json params = Json::object();
  params["new_password"] = toStd(newPassword);
  params["token"] = toStd(token);
  const QString path = QStringLiteral("/api/v3/users/password/reset");
  const Json data = co_await post(api, path, std::move(params));
  if (isOk(data)) co_return;
  const std::optional<QString> reason = textOf(data, "reason");
  if (oneOf(reason, {"invalid password"}))
    throw AccountRefusal(tr(QStringLiteral("password_invalid")), reason);
  // For a password, "already exists" means that the new one equals the old one, hence a different
  // text from the contact change.
  if (oneOf(reason, {"already exsited", "already existed", "already exists"}))
    throw AccountRefusal(tr(QStringLiteral("pass_new_same_msg")), reason);
  throw AccountRefusal(reason.value_or(QString()), reason);
}

bool isWholeNumberCode(const QString& code) {
  // The anchors make the whole text count: "0042", "-7" and "0x1F" pass, while "", "12a", "0x" and
  // " 42" do not.
  static const QRegularExpression number(
      QStringLiteral("^(?:[+-]?[0-9]+|[+-]?0[xX][0-9A-Fa-f]+)$"));
  return number.match(code).hasMatch();
}

bool deletionConfirmationMatches(const QString& typed) {
  // If the word is "Delete", then " DELETE " matches and "delet" does not. The word is looked up
  // on each call, so a change of language takes effect at the next edit.
  const QString word = tr(QStringLiteral("confirm_delete_account")).trimmed().toLower();
  return typed.trimmed().toLower() == word;
}

// --- operations ---------------------------------------------------------------------------

QCoro::Task<QStringList> loadRecoverableUsernames(UserModel& state) {
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    QStringList names = co_await requestRecoverableUsernames(*api);
    co_return names;
  } catch (...) {
    // Kept for after the handler, where the model is told. rethrowReported does not return, so the
    // coroutine needs no co_return at its end.
    failure = std::current_exception();
  }
  rethrowReported(model, failure, false);
}

QCoro::Task<> deleteAccount(UserModel& state) {
  QPointer<UserModel> model(&state);
  const UserRecord* user = state.currentUser();
  // Token and uid are copied before the first co_await, because the user record may be replaced or
  // removed while the request runs.
  const QString token = user ? user->token : QString();
  const QString uid = user && user->uid ? *user->uid : QString();
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    co_await requestAccountDeletion(*api, token, uid);
  } catch (...) {
    failure = std::current_exception();
  }
  // Leaves the function on failure, so the account is forgotten on this device only after the
  // server's "ok".
  if (failure) {
    rethrowReported(model, failure);
  }
  if (model) co_await model->forgetDeletedAccount();
}

QCoro::Task<> sendContactCode(UserModel& state, ContactChange change) {
  QPointer<UserModel> model(&state);
  const QString token = loginTokenOf(state);
  // Must be read before change is moved into the request below.
  const std::optional<QString> current = currentContactOf(state, change.type);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    co_await requestContactCode(*api, std::move(change), current, token);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowReported(model, failure, false);
}

QCoro::Task<UserRecord> confirmContactChange(UserModel& state, ContactChange change) {
  auto api = backendApi();
  // Test and mark follow each other without a co_await, so no other coroutine of this thread can
  // slip in between. The busy refusal is thrown directly and does not pass through handleApiError.
  if (api->isInFlight(kUserStatus)) throw busyFailure();
  api->setInFlight(kUserStatus, true);
  QPointer<UserModel> model(&state);
  const QString token = loginTokenOf(state);
  const std::optional<QString> current = currentContactOf(state, change.type);
  std::exception_ptr failure;
  try {
    co_await requestContactConfirm(*api, std::move(change), current, token);
  } catch (...) {
    failure = std::current_exception();
  }
  // The status refresh marks the request itself.
  api->setInFlight(kUserStatus, false);
  // The mark has been cleared by now on both paths; a failure that left it set would make later
  // sign-ins and contact changes fail as busy.
  if (failure) {
    rethrowReported(model, failure);
  }
  // The server has accepted the change here, but without a model there is no status to load.
  if (!model) throw AccountRefusal(QStringLiteral("invalid user"));
  // The refresh reports its own failure; the change itself is accepted by then.
  StatusRefreshOptions options;
  // The token from before the request, even if the model has taken another one meanwhile.
  options.token = token;
  UserRecord record = co_await model->refreshStatus(options);
  co_return record;
}

QCoro::Task<> changePassword(UserModel& state, QString currentPassword, QString newPassword) {
  QPointer<UserModel> model(&state);
  // A new password that cannot be sent costs no attempt of the password check.
  if (auto problem = newPasswordProblem(newPassword)) throw AccountRefusal(*problem);
  // The check reports its own failure (and counts it towards the lockout).
  co_await state.verifyAccountPassword(std::move(currentPassword));
  // The password check is a wait of its own, during which the model may have been destroyed.
  if (!model) throw AccountRefusal(QStringLiteral("invalid user"));
  // Read after the check, not at the start, so that the reset uses the token the user holds now.
  const QString token = loginTokenOf(*model);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    co_await requestPasswordReset(*api, std::move(newPassword), token);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowReported(model, failure, false);
}

}  // namespace app

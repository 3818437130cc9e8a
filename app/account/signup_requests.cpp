/*
 * Covers the account steps around a verification code: ask for the code, then send it with a
 * password to create the account or to set a new password, then sign in through requestSignIn to
 * obtain the user record. Input is checked locally first, and the first failed check decides the
 * message without a request being sent. Refused answers go through a function that maps the
 * server's reason to translation keys, and refuse() throws the result. Nothing is remembered
 * between calls, so the caller must pass a matching account to both steps. The user-name
 * suggestions are a separate, simpler request.
 */
#include "signup_requests.h"

#include "account_validators.h"
#include "request_support.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/core/app_config.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QRegularExpression>

namespace app {

namespace {

using account_wire::addTagDigests;
using account_wire::dataOrThrow;
using account_wire::isOk;
using account_wire::textOf;
using account_wire::tr;
using account_wire::trFirst;

// Lengths are counted in characters, not UTF-16 units.
qsizetype characters(const QString& text) { return text.toUcs4().size(); }
// Accepts 6 to 32 characters, both ends included, for account names and passwords alike. Six emoji
// outside the basic plane pass as 6, although QString::size() would give 12.
bool lengthOutside(const QString& text) {
  const qsizetype n = characters(text);
  return n < 6 || n > 32;
}
// Only tests the form; the code is still sent as text, so "0123" passes and keeps its leading
// zero. An empty string or "12a4" fails.
bool isWholeNumber(const QString& text) {
  static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
  return number.match(text).hasMatch();
}
bool oneOf(const QString& reason, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (reason == QLatin1String(t)) return true;
  return false;
}
// P_account_X, T_X, account_X for a suffix "_X".
QStringList triple(const QString& prefix, const QString& kind, const QString& suffix) {
  // triple("register", "email", "_exist") gives register_account_exist, email_exist and
  // account_exist, in that order.
  return {prefix + QStringLiteral("_account") + suffix, kind + suffix,
          QStringLiteral("account") + suffix};
}

// The refusal of an answer whose status is not "ok".
[[noreturn]] void refuse(const std::optional<QStringList>& keys,
                         const std::optional<QString>& reason) {
  // Translates when keys were found, else shows the raw reason, or an empty message when there was
  // none. The reason is attached in both cases, so callers can still test it. Being [[noreturn]],
  // it can end a coroutine without a co_return after it.
  if (keys) throw AccountRefusal(trFirst(*keys), reason);
  throw AccountRefusal(reason.value_or(QString()), reason);
}

// The public address this machine is seen from: the current one, else the last known.
QString publicAddress() {
  // Uses find() and accepts that no connection service is there: the address is then empty and the
  // sign-up still goes ahead.
  auto connection = ServiceLocator::instance().find<ConnectionService>();
  if (!connection) return {};
  const PublicIpFacts facts = connection->publicIpFacts();
  return facts.ip.isEmpty() ? facts.lastIp : facts.ip;
}

}  // namespace

QString normalizedPageKind(const QString& page) {
  // Anything but "pass_set", an empty string included, becomes "register", so later code has just
  // two values to tell apart.
  return page == QLatin1String("pass_set") ? page : QStringLiteral("register");
}

QString derivedAccountKind(const QString& account) {
  // The first match wins, and text that is neither a valid number nor a valid e-mail counts as a
  // user name. A mistyped e-mail address therefore becomes "username" unless the caller states the
  // kind.
  if (isValidPhoneNumber(account)) return QStringLiteral("phone");
  if (isValidEmail(account)) return QStringLiteral("email");
  return QStringLiteral("username");
}

std::optional<QStringList> verificationRefusalKeys(const QString& reason, const QString& page,
                                                   const QString& kind) {
  const QString p = normalizedPageKind(page);
  // Reasons are compared letter by letter, so the odd spelling must stay for answers that use it.
  if (oneOf(reason, {"already exsited", "already existed", "already exists"}))
    return triple(p, kind, QStringLiteral("_exist"));
  if (oneOf(reason, {"not found", "not found email", "not found phone", "not found username"}))
    return triple(p, kind, QStringLiteral("_not_found"));
  if (reason == QLatin1String("not found contact"))
    return triple(p, kind, QStringLiteral("_contact_not_found"));
  if (oneOf(reason, {"invalid email", "invalid phone", "invalid username", "not active user",
                     "suspicious activity"})) {
    // Keys add up from special to general: "not active user" on "pass_set" with kind "phone" gives
    // the three _inactive keys, then the three _not_accepted ones. The "invalid ..." reasons get
    // just the latter.
    QStringList keys;
    if (reason == QLatin1String("suspicious activity"))
      keys << triple(p, kind, QStringLiteral("_suspicious_activity"));
    if (reason == QLatin1String("not active user"))
      keys << triple(p, kind, QStringLiteral("_inactive"));
    keys << triple(p, kind, QStringLiteral("_not_accepted"));
    return keys;
  }
  // Built by hand because the first key, such as register_verification_server_timeout, lacks the
  // "_account" that triple() would insert.
  if (oneOf(reason, {"email server timeout", "phone server timeout", "sms server timeout",
                     "server timeout", "timeout"}))
    return QStringList{p + QStringLiteral("_verification_server_timeout"),
                       kind + QStringLiteral("_verification_server_timeout"),
                       QStringLiteral("verification_server_timeout")};
  // No value means no rule, and refuse() then shows the reason itself.
  return std::nullopt;
}

std::optional<QStringList> signUpRefusalKeys(const QString& reason, const QString& kind) {
  const QString p = QStringLiteral("register");
  if (reason == QLatin1String("not found source"))
    return QStringList{QStringLiteral("referral_code_invalid")};
  if (reason == QLatin1String("invalid code"))
    return QStringList{QStringLiteral("verification_code_invalid")};
  if (reason == QLatin1String("expired code"))
    return QStringList{QStringLiteral("verification_code_expired")};
  if (reason == QLatin1String("over limit users"))
    return QStringList{QStringLiteral("device_registration_limit_reached")};
  const bool already = oneOf(reason, {"already exsited", "already existed", "already exists"});
  if (!already && !oneOf(reason, {"not active user", "suspicious activity"})) return std::nullopt;
  // Each reason ends with the _exist keys, so a missing special text falls back to "account
  // exists". With kind "email", "suspicious activity" yields nine keys, "not active user" six and
  // "already exists" three.
  QStringList keys;
  if (reason == QLatin1String("suspicious activity"))
    keys << triple(p, kind, QStringLiteral("_suspicious_activity"));
  if (!already) keys << triple(p, kind, QStringLiteral("_inactive"));
  keys << triple(p, kind, QStringLiteral("_exist"));
  return keys;
}

std::optional<QStringList> passwordSetRefusalKeys(const QString& reason, const QString& kind) {
  const QString p = QStringLiteral("pass_set");
  if (reason == QLatin1String("invalid code"))
    return QStringList{QStringLiteral("verification_code_invalid")};
  if (!oneOf(reason, {"not found", "not found email", "not found phone", "not found username",
                      "not active user", "suspicious activity"}))
    return std::nullopt;
  // Unlike at sign-up, the fallback is _not_found, and "suspicious activity" does not add the
  // _inactive keys: it yields six keys, as "not active user" does.
  QStringList keys;
  if (reason == QLatin1String("suspicious activity"))
    keys << triple(p, kind, QStringLiteral("_suspicious_activity"));
  if (reason == QLatin1String("not active user"))
    keys << triple(p, kind, QStringLiteral("_inactive"));
  keys << triple(p, kind, QStringLiteral("_not_found"));
  return keys;
}

QCoro::Task<Json> requestVerificationCode(BackendApiClient& api, VerificationCodeRequest request) {
  const QString page = normalizedPageKind(request.page);
  // A reference into request is fine across the await, because request is a by-value parameter
  // kept in the coroutine's frame.
  const QString& typed = request.account;
  // Only the password set rewrites a phone number to its canonical form; a sign-up sends the
  // account as typed. requestPasswordSet() and requestSignUp() treat the account the same way, so
  // the code and its later use name the same account.
  const QString name = page == QLatin1String("pass_set") && isValidPhoneNumber(typed)
                           ? canonicalPhoneNumber(typed)
                           : typed;
  const QString kind = request.kind ? *request.kind : derivedAccountKind(typed);
  // The e-mail test matters when the caller states the kind: a derived "email" has already passed
  // it.
  if (name.isEmpty() || (kind == QLatin1String("email") && !isValidEmail(name)))
    throw AccountRefusal(trFirst(triple(page, kind, QStringLiteral("_invalid"))));
  if (hasInvalidCharacters(name)) throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  if (lengthOutside(name))
    throw AccountRefusal(trFirst(triple(page, kind, QStringLiteral("_invalid_length"))));

  Json params = Json::object();
  params["name"] = toStd(name);
  params["type"] = toStd(kind);
  params["resend"] = request.resend;
  // Sent only when the canonical form differs from what was typed.
  if (name != typed) params["original_username"] = toStd(typed);
  RequestOptions options;
  options.params = std::move(params);
  const bool passSet = page == QLatin1String("pass_set");
  const QString path =
      pickApiPath(passSet ? QStringLiteral("/api/v3/send_verification/password_reset")
                          : QStringLiteral("/api/v3/send_verification/signup"),
                  passSet ? QStringLiteral("/light/email/verifywithappchange/v2")
                          : QStringLiteral("/light/email/verifywithapp/v2"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  // Hands over the whole answer, so the caller can read more from it than the success.
  if (isOk(data)) co_return data;
  const std::optional<QString> reason = textOf(data, "reason");
  refuse(reason ? verificationRefusalKeys(*reason, page, kind) : std::nullopt, reason);
}

QCoro::Task<UserRecord> requestSignUp(BackendApiClient& api, SignUpRequest request) {
  const QString& kind = request.kind;
  // The invitation code is optional, so it is not tested here; it is still checked for invalid
  // characters below.
  if (request.account.isEmpty() || request.code.isEmpty() || request.password.isEmpty())
    throw AccountRefusal(trFirst({kind + QStringLiteral("_register_required_fields"),
                                  QStringLiteral("register_required_fields")}));
  for (const QString* text :
       {&request.account, &request.password, &request.code, &request.invitationCode})
    if (hasInvalidCharacters(*text)) throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  if (lengthOutside(request.account))
    throw AccountRefusal(trFirst({QStringLiteral("register_account_invalid_length"),
                                  kind + QStringLiteral("_invalid_length"),
                                  QStringLiteral("account_invalid_length")}));
  if (lengthOutside(request.password))
    throw AccountRefusal(tr(QStringLiteral("pass_invalid_length")));
  if (!isWholeNumber(request.code))
    throw AccountRefusal(tr(QStringLiteral("verification_code_invalid")));

  AppConfigService& config = service<AppConfigService>();
  Json params = Json::object();
  params["name"] = toStd(request.account);
  params["password"] = toStd(request.password);
  if (!request.invitationCode.isEmpty()) params["invitation_code"] = toStd(request.invitationCode);
  // Longer values are cut, not refused: 250 UTF-16 units become the first 200. The channel below
  // is treated alike.
  params["src"] = toStd(config.source().left(200));
  params["code"] = toStd(request.code);
  params["type"] = toStd(kind);
  // The configured channel stands in only when none was given; a channel that is set but empty is
  // sent empty.
  params["signupChannel"] = toStd(request.channel.value_or(config.channel()).left(200));
  params["country_code"] = toStd(service<LocaleModel>().detectedCountry());
  params["ip"] = toStd(publicAddress());
  const DeviceFacts& device = deviceFacts();
  params["device_model"] = toStd(device.model);
  params["device_name"] = toStd(device.name);
  params["device_os_version"] = toStd(device.osVersion);
  addTagDigests(params);
  // Left out entirely when the box is not ticked, instead of being sent as 0.
  if (request.newsletter) params["newsletter"] = 1;

  RequestOptions options;
  options.params = std::move(params);
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/signup"),
                                   QStringLiteral("/light/dispatch/v2?cmd=signup_verify"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  if (!isOk(data)) {
    const std::optional<QString> reason = textOf(data, "reason");
    refuse(reason ? signUpRefusalKeys(*reason, kind) : std::nullopt, reason);
  }
  // The sign-up answer is used only for its status; the record comes from this sign-in. A failure
  // from here on follows an accepted sign-up, so it does not mean that the account was not
  // created.
  SignInRequest signIn;
  signIn.account = request.account;
  signIn.password = request.password;
  QCoro::Task<UserRecord> signingIn = requestSignIn(api, std::move(signIn));
  UserRecord record = co_await std::move(signingIn);
  co_return record;
}

// Code, password and account are all QString, so a wrong order compiles without a warning.
QCoro::Task<UserRecord> requestPasswordSet(BackendApiClient& api, QString code, QString password,
                                           QString account) {
  // Must match the name requestVerificationCode() sends for "pass_set", as the code was requested
  // under that name. The kind is derived from the typed text.
  const QString name = isValidPhoneNumber(account) ? canonicalPhoneNumber(account) : account;
  const QString kind = derivedAccountKind(account);
  if (name.isEmpty() || code.isEmpty() || password.isEmpty())
    throw AccountRefusal(trFirst({QStringLiteral("user_account_pass_set_required_fields"),
                                  QStringLiteral("username_pass_set_required_fields"),
                                  QStringLiteral("email_or_phone_pass_set_required_fields"),
                                  kind + QStringLiteral("_pass_set_required_fields"),
                                  QStringLiteral("pass_set_required_fields"),
                                  QStringLiteral("register_required_fields")}));
  // The casts give the list one element type: name is const and the parameters are not, so their
  // addresses differ in type and deduction would fail.
  for (const QString* text :
       {&name, static_cast<const QString*>(&password), static_cast<const QString*>(&code)})
    if (hasInvalidCharacters(*text)) throw AccountRefusal(tr(QStringLiteral("invalid_character")));
  if (lengthOutside(name))
    throw AccountRefusal(trFirst({QStringLiteral("pass_set_account_invalid_length"),
                                  kind + QStringLiteral("_invalid_length"),
                                  QStringLiteral("account_invalid_length")}));
  if (lengthOutside(password)) throw AccountRefusal(tr(QStringLiteral("pass_invalid_length")));
  if (!isWholeNumber(code)) throw AccountRefusal(tr(QStringLiteral("verification_code_invalid")));

  Json params = Json::object();
  params["name"] = toStd(name);
  params["password"] = toStd(password);
  params["code"] = toStd(code);
  params["type"] = toStd(kind);
  if (name != account) params["original_username"] = toStd(account);
  RequestOptions options;
  options.params = std::move(params);
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/change"),
                                   QStringLiteral("/light/dispatch/v2?cmd=change"));
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  if (!isOk(data)) {
    const std::optional<QString> reason = textOf(data, "reason");
    refuse(reason ? passwordSetRefusalKeys(*reason, kind) : std::nullopt, reason);
  }
  // Signs in with the password just set, under the canonical name and not the typed one. As after
  // a sign-up, a failure here does not undo the change.
  SignInRequest signIn;
  signIn.account = name;
  signIn.password = password;
  QCoro::Task<UserRecord> signingIn = requestSignIn(api, std::move(signIn));
  UserRecord record = co_await std::move(signingIn);
  co_return record;
}

QCoro::Task<QStringList> requestUsernameSuggestions(BackendApiClient& api) {
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = Json::object();
  const QString path = QStringLiteral("/api/v3/username/suggestion");
  const ApiResult result = co_await api.request(path, std::move(options));
  const Json data = dataOrThrow(result);
  if (!isOk(data)) {
    const std::optional<QString> reason = textOf(data, "reason");
    throw AccountRefusal(reason.value_or(QString()), reason);
  }
  QStringList names;
  // A missing or non-array member gives an empty list, not a failure, and entries that are not
  // strings are skipped.
  if (data.contains("username_suggestions") && data["username_suggestions"].is_array())
    for (const Json& n : data["username_suggestions"])
      if (n.is_string()) names << toQString(n);
  co_return names;
}

}  // namespace app

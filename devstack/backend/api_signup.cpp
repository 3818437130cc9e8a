// Verification codes, sign-up and password set, each on its current path and its legacy twin:
//
//   /api/v3/send_verification/signup          /light/email/verifywithapp/v2
//   /api/v3/send_verification/password_reset  /light/email/verifywithappchange/v2
//   /api/v3/user/signup                        /light/dispatch/v2?cmd=signup_verify
//   /api/v3/user/change                        /light/dispatch/v2?cmd=change
//   /api/v3/username/suggestion                (the same path in every mode)
//
// A code request ("name", "type", "resend") sends a code for the account: to an e-mail address
// or phone number ("contact" and "contact_type" in the answer), or, for a user name at sign-up,
// as a picture ("base64_verification_image", a PNG of its digits). At password set a user-name
// account's code goes to the e-mail address (else the phone) on file, shown masked. Refusals:
// "invalid email", "invalid phone", "invalid username" (a new name that does not fit its kind),
// "already exists" (sign-up), "not found" + " " + kind, "not active user", "suspicious activity",
// "not found contact" (password set), "over limit" (too many sends in the window).
//
// Sign-up ("name", "password", "code", "type", "invitation_code", ...) refuses "not found
// source" (an unknown invitation code), "already exists", "invalid code", "expired code" and
// "over limit users" (the device made its sign-ups); the new account joins the account store,
// so the password sign-in that follows works. Password set ("name", "password", "code", "type")
// refuses "not found" + " " + kind, "not active user", "suspicious activity", "invalid code",
// "expired code". Every other text of the client's tables ("already exsited", "email server
// timeout", ...) comes from the refusal control.

#include "account_areas.h"
#include "images.h"
#include "routes.h"
#include "state.h"

#include <QRandomGenerator>

#include <algorithm>

namespace devstack {

namespace {

const QString kSignup = QStringLiteral("signup");
const QString kPasswordReset = QStringLiteral("password_reset");

bool isKind(const QString& kind) {
  return kind == QLatin1String("email") || kind == QLatin1String("phone") ||
         kind == QLatin1String("username");
}

// The code store's key of an account name at sign-up: addresses without regard to case.
QString signupKey(const QString& name, const QString& kind) {
  return kind == QLatin1String("email") ? name.toLower() : name;
}

// "de•••@example.com", "861•••000": enough to recognise, not enough to learn.
QString masked(const QString& contact) {
  const qsizetype at = contact.indexOf(QLatin1Char('@'));
  if (at > 0)
    return contact.left(std::min<qsizetype>(2, at)) + QStringLiteral("•••") + contact.mid(at);
  if (contact.size() <= 6) return contact.left(1) + QStringLiteral("•••");
  return contact.left(3) + QStringLiteral("•••") + contact.right(3);
}

ApiReply notFound(const QString& kind) {
  return ApiReply::refusal(isKind(kind) ? QStringLiteral("not found ") + kind
                                        : QStringLiteral("not found"));
}

// What sign-up and password set both send: the account, its kind, the new password and the code.
struct CodeForm {
  QString name, password, code, kind;
  explicit CodeForm(const Json& p)
      : name(textOf(p, "name").trimmed()),
        password(textOf(p, "password")),
        code(textOf(p, "code").trimmed()),
        kind(textOf(p, "type")) {}
  bool complete() const { return !name.isEmpty() && !password.isEmpty() && !code.isEmpty(); }
};

// The account's standing: "not active user" or "suspicious activity".
std::optional<ApiReply> standingRefusal(const Account& account) {
  if (!account.active) return ApiReply::refusal(QStringLiteral("not active user"));
  if (account.suspicious) return ApiReply::refusal(QStringLiteral("suspicious activity"));
  return std::nullopt;
}

ApiReply sendCode(BackendState& state, const ApiRequest& request, const QString& purpose) {
  AccountAreas& a = state.accountAreas;
  const QString name = textOf(request.params, "name").trimmed();
  const QString kind = textOf(request.params, "type");
  const bool resend = flagParam(request.params, "resend");
  if (name.isEmpty() || !isKind(kind)) return ApiReply::refusal(QStringLiteral("invalid request"));

  QString key, contact, contactType;
  bool picture = false;
  if (purpose == kSignup) {
    if (state.accounts.findLogin(name, {}))
      return ApiReply::refusal(QStringLiteral("already exists"));
    if (!fitsKind(name, kind)) return ApiReply::refusal(QStringLiteral("invalid ") + kind);
    key = signupKey(name, kind);
    picture = kind == QLatin1String("username");
    if (!picture) {
      contact = name;
      contactType = kind;
    }
  } else {
    Account* account = state.accounts.findLogin(name, kind);
    if (!account) return notFound(kind);
    if (auto refused = standingRefusal(*account)) return *refused;
    key = QString::number(account->uid);
    if (kind != QLatin1String("username")) {
      contact = name;
      contactType = kind;
    } else if (!account->email.isEmpty()) {
      contact = masked(account->email);
      contactType = QStringLiteral("email");
    } else if (!account->phone.isEmpty()) {
      contact = masked(account->phone);
      contactType = QStringLiteral("phone");
    } else {
      return ApiReply::refusal(QStringLiteral("not found contact"));
    }
  }

  CodeStore::Entry* sent =
      a.codes.send(purpose, key, name, resend, picture ? 4 : 6, picture, a.now());
  if (!sent) return ApiReply::refusal(QStringLiteral("over limit"));
  sent->contact = contact;
  sent->contactType = picture ? kind : contactType;
  Json data = {{"status", "ok"}};
  if (!contact.isEmpty()) {
    data["contact"] = ss(contact);
    data["contact_type"] = ss(contactType);
  }
  if (picture)
    data["base64_verification_image"] = images::pictureCode(sent->code).toBase64().toStdString();
  return ApiReply::ok(std::move(data));
}

ApiReply sendSignupCode(BackendState& state, const ApiRequest& request) {
  return sendCode(state, request, kSignup);
}

ApiReply sendPasswordResetCode(BackendState& state, const ApiRequest& request) {
  return sendCode(state, request, kPasswordReset);
}

ApiReply signUp(BackendState& state, const ApiRequest& request) {
  AccountAreas& a = state.accountAreas;
  const CodeForm f(request.params);
  const QString invitation = textOf(request.params, "invitation_code").trimmed();
  const QString device = textOf(request.params, "device");
  if (!f.complete() || !isKind(f.kind)) return ApiReply::refusal(QStringLiteral("invalid request"));
  if (!invitation.isEmpty() && !a.invitationCodes.contains(invitation))
    return ApiReply::refusal(QStringLiteral("not found source"));
  if (state.accounts.findLogin(f.name, {}))
    return ApiReply::refusal(QStringLiteral("already exists"));
  // The device limit before the code is taken: a refused sign-up leaves the code usable.
  if (a.signupsByDevice.value(device) >= a.signupDeviceLimit)
    return ApiReply::refusal(QStringLiteral("over limit users"));
  const CodeStore::Check check = a.codes.take(kSignup, signupKey(f.name, f.kind), f.code, a.now());
  if (check != CodeStore::Check::Ok) return codeRefusal(check);

  Json spec = {{"password", ss(f.password)}};
  spec[f.kind == QLatin1String("username") ? "name" : ss(f.kind)] = ss(f.name);
  const Account& account = state.accounts.createAccount(spec);
  ++a.signupsByDevice[device];
  a.accountsByDevice[device].append(account.uid);
  return ApiReply::ok(Json{{"status", "ok"}, {"uid", account.uid}});
}

ApiReply setPassword(BackendState& state, const ApiRequest& request) {
  AccountAreas& a = state.accountAreas;
  const CodeForm f(request.params);
  if (!f.complete()) return ApiReply::refusal(QStringLiteral("invalid request"));
  Account* account = state.accounts.findLogin(f.name, f.kind);
  if (!account) return notFound(f.kind);
  if (auto refused = standingRefusal(*account)) return *refused;
  const CodeStore::Check check =
      a.codes.take(kPasswordReset, QString::number(account->uid), f.code, a.now());
  if (check != CodeStore::Check::Ok) return codeRefusal(check);
  state.accounts.changePassword(*account, f.password);
  return ApiReply::ok(Json{{"status", "ok"}});
}

// Free user names of the form word_word_NNN.
ApiReply usernameSuggestions(BackendState& state, const ApiRequest&) {
  static const char* const first[] = {"swift", "quiet", "bright", "lucky", "brave", "calm"};
  static const char* const second[] = {"otter", "falcon", "maple", "comet", "harbor", "cedar"};
  QRandomGenerator* random = QRandomGenerator::global();
  Json names = Json::array();
  for (int tries = 0; int(names.size()) < state.accountAreas.suggestionCount && tries < 100;
       ++tries) {
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(QLatin1String(first[random->bounded(6)]),
                                  QLatin1String(second[random->bounded(6)]))
                             .arg(100 + random->bounded(900));
    if (state.accounts.findLogin(name, {}) ||
        std::find(names.begin(), names.end(), Json(ss(name))) != names.end())
      continue;
    names.push_back(ss(name));
  }
  return ApiReply::ok(Json{{"status", "ok"}, {"username_suggestions", names}});
}

}  // namespace

void addSignupRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/send_verification/signup", "/light/email/verifywithapp/v2",
               sendSignupCode);
  addAreaRoute(router, state, "/api/v3/send_verification/password_reset",
               "/light/email/verifywithappchange/v2", sendPasswordResetCode);
  addAreaRoute(router, state, "/api/v3/user/signup", "/light/dispatch/v2?cmd=signup_verify",
               signUp);
  addAreaRoute(router, state, "/api/v3/user/change", "/light/dispatch/v2?cmd=change", setPassword);
  addAreaRoute(router, state, "/api/v3/username/suggestion", nullptr, usernameSuggestions);
}

}  // namespace devstack

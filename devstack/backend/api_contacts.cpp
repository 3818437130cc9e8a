// Account maintenance:
//
//   /api/v3/users/contact/get             the user names linked to the request's "device"
//                                          -> {"status": "ok", "usernames": [...]}
//   /api/v3/user/delete, /api/app/user/delete   "uid", "token" -> {"status": "ok"}
//   /api/v3/users/contact/verify/send     "type", "contact", "password", "token"
//   /api/v3/users/contact/verify/confirm  "type", "contact", "code", "password", "token"
//   /api/v3/users/password/reset          "new_password", "token"
//
// Every call but the first acts on the account of its login token only ("invalid token",
// "invalid user"); a "uid" that is not that account's is refused "invalid request", never
// followed. The names a device is linked to are those of the user-name accounts that hold a
// login token of it or signed up on it (and those the control links), in account order; the
// control masks some ("jo•••n"), and a device gets "over limit" after too many requests in the
// window. A contact change is confirmed with the code sent for that very account, type and
// contact; the refusals are "invalid password", "invalid email", "invalid phone", "already
// exists" (another account's, or the current one), "over limit", "invalid code", "expired
// code". A new password that is empty or outside 6 to 32 characters is "invalid password", the
// current one "already exists".

#include "account_areas.h"
#include "routes.h"
#include "state.h"

#include <algorithm>

namespace devstack {

namespace {

const QString kContact = QStringLiteral("contact");

// The account of the request's login token, or the refusal.
std::optional<ApiReply> sessionOf(BackendState& state, const ApiRequest& request,
                                  Account*& account) {
  const Session s = state.accounts.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  account = s.account;
  return std::nullopt;
}

QString maskedName(const QString& name) {
  if (name.size() < 4) return name.left(1) + QStringLiteral("•••");
  return name.left(2) + QStringLiteral("•••") + name.right(1);
}

// A user-name account: its name is neither its address nor its number, and it has a password
// (guests have none).
bool isUserNameAccount(const Account& a) {
  return !a.deleted && !a.passwordDigest.isEmpty() && a.name != a.email && a.name != a.phone;
}

ApiReply recoverableNames(BackendState& state, const ApiRequest& request) {
  AccountAreas& a = state.accountAreas;
  const QString device = textOf(request.params, "device");
  const qint64 now = a.now();
  auto& times = a.contactRequestsByDevice[device];
  while (!times.empty() && now - times.front() >= a.contactRateWindowMs) times.pop_front();
  if (int(times.size()) >= a.contactRateRequests)
    return ApiReply::refusal(QStringLiteral("over limit"));
  times.push_back(now);

  std::vector<const Account*> linked = state.accounts.accountsOnDevice(device);
  for (qint64 uid : a.accountsByDevice.value(device))
    if (const Account* account = state.accounts.byUid(uid)) linked.push_back(account);
  std::sort(linked.begin(), linked.end(), [](auto* x, auto* y) { return x->uid < y->uid; });
  linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
  Json names = Json::array();
  for (const Account* account : linked)
    if (isUserNameAccount(*account))
      names.push_back(
          ss(a.maskedNames.contains(account->name) ? maskedName(account->name) : account->name));
  return ApiReply::ok(Json{{"status", "ok"}, {"usernames", names}});
}

ApiReply deleteUser(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const QString uid = textOf(request.params, "uid");
  if (!uid.isEmpty() && uid != QString::number(account->uid))
    return ApiReply::refusal(QStringLiteral("invalid request"));
  state.accounts.removeAccount(*account);
  return ApiReply::ok(Json{{"status", "ok"}});
}

// Checks the contact change's common part: session, password, the contact for its type, and
// that no account (this one included) has it yet. Gives the key of its code.
std::optional<ApiReply> checkContactChange(BackendState& state, const ApiRequest& request,
                                           Account*& account, QString* key) {
  if (auto refused = sessionOf(state, request, account)) return refused;
  const Json& p = request.params;
  const QString type = textOf(p, "type");
  const QString contact = textOf(p, "contact").trimmed();
  if (type != QLatin1String("email") && type != QLatin1String("phone"))
    return ApiReply::refusal(QStringLiteral("invalid request"));
  if (!state.accounts.passwordMatches(*account, textOf(p, "password")))
    return ApiReply::refusal(QStringLiteral("invalid password"));
  if (!fitsKind(contact, type)) return ApiReply::refusal(QStringLiteral("invalid ") + type);
  if (state.accounts.findLogin(contact, {}))
    return ApiReply::refusal(QStringLiteral("already exists"));
  *key = QStringLiteral("%1|%2|%3")
             .arg(account->uid)
             .arg(type, type == QLatin1String("email") ? contact.toLower() : contact);
  return std::nullopt;
}

ApiReply sendContactCode(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  QString key;
  if (auto refused = checkContactChange(state, request, account, &key)) return *refused;
  AccountAreas& a = state.accountAreas;
  const QString contact = textOf(request.params, "contact").trimmed();
  CodeStore::Entry* sent = a.codes.send(kContact, key, contact, false, 6, false, a.now());
  if (!sent) return ApiReply::refusal(QStringLiteral("over limit"));
  sent->contact = contact;
  sent->contactType = textOf(request.params, "type");
  return ApiReply::ok(Json{{"status", "ok"}});
}

ApiReply confirmContact(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  QString key;
  if (auto refused = checkContactChange(state, request, account, &key)) return *refused;
  AccountAreas& a = state.accountAreas;
  const CodeStore::Check check =
      a.codes.take(kContact, key, textOf(request.params, "code").trimmed(), a.now());
  if (check != CodeStore::Check::Ok) return codeRefusal(check);
  const QString contact = textOf(request.params, "contact").trimmed();
  QString& field =
      textOf(request.params, "type") == QLatin1String("email") ? account->email : account->phone;
  // An account made with only its address or number signs in by it: its name follows.
  if (account->name == field) account->name = contact;
  field = contact;
  if (state.accounts.onTokensChanged) state.accounts.onTokensChanged();
  return ApiReply::ok(Json{{"status", "ok"}});
}

ApiReply resetPassword(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const QString password = textOf(request.params, "new_password");
  if (password.size() < 6 || password.size() > 32)
    return ApiReply::refusal(QStringLiteral("invalid password"));
  if (state.accounts.passwordMatches(*account, password))
    return ApiReply::refusal(QStringLiteral("already exists"));
  state.accounts.changePassword(*account, password);
  return ApiReply::ok(Json{{"status", "ok"}});
}

}  // namespace

void addContactRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/users/contact/get", nullptr, recoverableNames);
  addAreaRoute(router, state, "/api/v3/user/delete", "/api/app/user/delete", deleteUser);
  addAreaRoute(router, state, "/api/v3/users/contact/verify/send", nullptr, sendContactCode);
  addAreaRoute(router, state, "/api/v3/users/contact/verify/confirm", nullptr, confirmContact);
  addAreaRoute(router, state, "/api/v3/users/password/reset", nullptr, resetPassword);
}

}  // namespace devstack

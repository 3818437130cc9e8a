// Sign-in and the user calls: the device-limit check, the password sign-in (with "tid", the
// token of the device it replaces; the QR sign-in on the same paths is api_qr.cpp's), the user
// status with its device list, the removal of a device's token and the device registration,
// each on its current and its legacy path.
//
// Every refusal is a data answer {"status": "fail", "reason": text}: "not found" (with the
// account kind: "not found username", "not found email", "not found phone"), "invalid user or
// password", "not active user", "suspicious activity", "invalid link" (the device limit, with
// the account's "tokens"), "invalid token", "invalid user", "not time" and "not flow" (these two
// with the whole user record: the user stays signed in).

#include "account_routes.h"
#include "routes.h"

namespace devstack {

namespace {

bool flagOf(const Json& params, const char* key) {
  const QString text = textOf(params, key).toLower();
  return text == QLatin1String("true") || text == QLatin1String("1");
}

// Finds the account and checks the password and the account's standing; the refusal or none.
std::optional<ApiReply> checkCredentials(AccountStore& store, const ApiRequest& request,
                                         Account*& account) {
  const QString name = textOf(request.params, "name");
  const QString kind = textOf(request.params, "type");
  account = store.findLogin(name, kind);
  if (!account) {
    const bool known = kind == QLatin1String("username") || kind == QLatin1String("email") ||
                       kind == QLatin1String("phone");
    return ApiReply::refusal(known ? QStringLiteral("not found ") + kind
                                   : QStringLiteral("not found"));
  }
  if (!store.passwordMatches(*account, textOf(request.params, "password")))
    return ApiReply::refusal(QStringLiteral("invalid user or password"));
  // The standing of the account is told only to someone who knows its password.
  if (!account->active) return ApiReply::refusal(QStringLiteral("not active user"));
  if (account->suspicious) return ApiReply::refusal(QStringLiteral("suspicious activity"));
  return std::nullopt;
}

ApiReply deviceLimitReached(const AccountStore& store, const Account& account) {
  ApiReply reply = ApiReply::refusal(QStringLiteral("invalid link"));
  reply.data["tokens"] = store.tokenList(account);
  return reply;
}

ApiReply checkDeviceLimit(AccountStore& store, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = checkCredentials(store, request, account)) return *refused;
  if (!store.hasFreeSlot(*account, textOf(request.params, "device")))
    return deviceLimitReached(store, *account);
  return ApiReply::ok(Json{{"status", "ok"}});
}

ApiReply signIn(AccountStore& store, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = checkCredentials(store, request, account)) return *refused;
  const DeviceFacts facts{textOf(request.params, "device"), textOf(request.params, "platform"),
                          textOf(request.params, "device_name"),
                          textOf(request.params, "device_model"),
                          textOf(request.params, "device_os_version")};
  // "tid" names the token this sign-in replaces; only a token of this very account counts, and
  // it goes only when the sign-in goes ahead.
  const qint64 tid = textOf(request.params, "tid").toLongLong();
  if (!store.hasFreeSlot(*account, facts.device, tid)) return deviceLimitReached(store, *account);
  if (tid > 0) store.removeToken(*account, tid);
  const QString text = store.signIn(*account, facts);
  return ApiReply::ok(store.userData(*account, &account->tokens.back(), text, true));
}

ApiReply userStatus(AccountStore& store, const ApiRequest& request) {
  const QString tokenText = textOf(request.params, "token");
  const Session s = store.resolve(tokenText);
  if (!s.account) return ApiReply::refusal(s.refusal);
  const QString refusal = store.planRefusal(*s.account);
  return ApiReply::ok(
      store.userData(*s.account, s.token, tokenText, flagOf(request.params, "devices"),
                     refusal.isEmpty() ? QStringLiteral("ok") : QStringLiteral("fail"), refusal));
}

ApiReply deleteToken(AccountStore& store, const ApiRequest& request) {
  const QString tokenText = textOf(request.params, "token");
  const Session s = store.resolve(tokenText);
  if (!s.account) return ApiReply::refusal(s.refusal);
  // Only a token of the caller's own account can go; an id that is not among them (or is
  // gone already) changes nothing, and the answer is the account as it stands.
  const qint64 ownId = s.token->id;
  const qint64 tid = textOf(request.params, "tid").toLongLong();
  if (tid > 0) store.removeToken(*s.account, tid);
  return ApiReply::ok(
      store.userData(*s.account, store.tokenById(*s.account, ownId), tokenText, true));
}

ApiReply registerDevice(AccountStore& store, const ApiRequest& request) {
  DeviceRegistration r;
  r.device = textOf(request.params, "device");
  r.bundleId = textOf(request.params, "bundleId");
  r.type = textOf(request.params, "type");
  r.version = textOf(request.params, "version");
  r.platform = textOf(request.params, "platform");
  r.last = QDateTime::currentDateTimeUtc();
  store.recordRegistration(r);
  const QString answer =
      store.registrationAnswer().isEmpty() ? r.device : store.registrationAnswer();
  return ApiReply::ok(Json{{"status", "ok"}, {"device", ss(answer)}});
}

}  // namespace

void addAccountRoutes(Router& router, BackendState& state) {
  AccountStore& store = state.accounts;
  addTwinRoutes(router, store, "/api/v3/user/check-device-limit", "/light/dispatch/v2?cmd=catuser",
                checkDeviceLimit);
  const Router::Handler signInOrQr = [&state, &store](const ApiRequest& request) {
    return isQrSignIn(request) ? qrSignIn(state, request) : signIn(store, request);
  };
  router.add(QStringLiteral("/api/v3/user/signin"), signInOrQr);
  router.add(QStringLiteral("/light/dispatch/v2?cmd=signin"), signInOrQr);
  addTwinRoutes(router, store, "/api/v3/user/get", "/light/dispatch/v2?cmd=status", userStatus);
  addTwinRoutes(router, store, "/api/v3/user/token/delete", "/api/app/user/token/delete",
                deleteToken);
  addTwinRoutes(router, store, "/api/v3/device/register", "/api/v2/device/register",
                registerDevice);
  addPlanRoutes(router, state);
}

}  // namespace devstack

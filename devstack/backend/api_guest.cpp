// Guest sessions: "/api/v3/guest/get", an unsigned JSON request whose "security_version" and
// "sign" come from the tunnel core. "sign" must be the core's guest signature: lower-case hex
// HMAC-SHA256, keyed with the guest proof secret, over
// security_version "|" device_name "|" device_model "|" device_os_version (the texts as sent,
// which the client sends lower-cased). The path is rate limited per client address, and each
// device (name, model and system version) gets a limited number of sessions. A session is a
// guest account of the account store with the login token of its device, so the node servers
// and the user calls accept the token at once.
//
// Refusals: "invalid client ip" (too many requests from the address within the window),
// "invalid request" (missing fields, an unknown security version, a wrong signature),
// "over limit guest" (the device had its sessions), or the control's refusal text.

#include "routes.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>

namespace devstack {

namespace {

bool sameText(const QByteArray& a, const QByteArray& b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

// True when the client may make one more request now (and counts it).
bool withinRate(ConnectionAreas& a, const QString& client) {
  const qint64 now = a.now();
  auto& times = a.guestRequestsByClient[client];
  while (!times.empty() && now - times.front() >= a.guestRateWindowMs) times.pop_front();
  if (static_cast<qint64>(times.size()) >= a.guestRateRequests) return false;
  times.push_back(now);
  return true;
}

ApiReply guestSession(BackendState& state, const ApiRequest& request) {
  ConnectionAreas& a = state.connection;
  if (!withinRate(a, request.peer)) return ApiReply::refusal(QStringLiteral("invalid client ip"));
  if (!a.guestRefusal.isEmpty()) return ApiReply::refusal(a.guestRefusal);

  const Json& p = request.params;
  const QString version = textOf(p, "security_version");
  const QString name = textOf(p, "device_name");
  const QString model = textOf(p, "device_model");
  const QString os = textOf(p, "device_os_version");
  const QByteArray sign = textOf(p, "sign").toLatin1();
  const QString invalid = QStringLiteral("invalid request");
  if (version.isEmpty() || name.isEmpty() || model.isEmpty() || os.isEmpty() || sign.isEmpty())
    return ApiReply::refusal(invalid);
  if (!a.securityVersions.contains(version) || a.guestProofSecret.isEmpty())
    return ApiReply::refusal(invalid);
  const QByteArray message =
      (version + QLatin1Char('|') + name + QLatin1Char('|') + model + QLatin1Char('|') + os)
          .toUtf8();
  const QByteArray expected =
      QMessageAuthenticationCode::hash(message, a.guestProofSecret, QCryptographicHash::Sha256)
          .toHex();
  if (!sameText(sign, expected)) return ApiReply::refusal(invalid);

  const QString device = name + QLatin1Char('|') + model + QLatin1Char('|') + os;
  int& sessions = a.guestSessionsByDevice[device];
  if (sessions >= a.guestDeviceLimit) return ApiReply::refusal(QStringLiteral("over limit guest"));
  ++sessions;

  const QDateTime now = QDateTime::currentDateTimeUtc();
  const DeviceFacts facts{textOf(p, "device"), textOf(p, "platform"), name, model, os};
  Account* account = nullptr;
  const QString token =
      state.accounts.addGuest(facts, now.addSecs(a.guestMinutes * 60), a.guestFlowBytes, &account);
  Json guest = {{"token",
                 {{"token", ss(token)},
                  {"app", ss(account->app)},
                  {"uid", account->uid},
                  {"created", ss(AccountStore::timeText(now))},
                  {"roles", ss(account->roles.join(QLatin1Char(',')))}}},
                {"access",
                 {{"oid", account->oid.isEmpty() ? Json() : Json(ss(account->oid))},
                  {"type", "free"},
                  {"end", ss(AccountStore::timeText(*account->planEnd))},
                  {"flow", std::to_string(a.guestFlowBytes)}}}};
  return ApiReply::ok(Json{{"status", "ok"}, {"guest", std::move(guest)}});
}

}  // namespace

void addGuestRoutes(Router& router, BackendState& state) {
  Router::Options unsigned_;
  unsigned_.requireSign = false;  // "sign" carries the tunnel core's proof, not a request signature
  router.add(
      QStringLiteral("/api/v3/guest/get"),
      [&state](const ApiRequest& r) { return guestSession(state, r); }, unsigned_);
}

}  // namespace devstack

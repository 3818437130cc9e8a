/*
 * Issues QR tokens, moves them through their states and turns a confirmed one into a login. The
 * tokens live in memory in one deque, oldest first, and the operations that take a token's text
 * look it up through live(). A device QR moves on through status() and scanAs(), an account QR
 * through loginRequest(); both then meet in confirmAs() and end in signIn(). The caller passes the
 * clock in as `now` in milliseconds, and expiry is worked out from it on each call instead of
 * being stored as a state. Accounts, sessions and device limits are asked of the shared
 * AccountStore.
 */
#include "qr_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace devstack {

namespace {

const QString kInvalidToken = QStringLiteral("invalid token");
const QString kExpired = QStringLiteral("expired qr token");
const QString kBound = QStringLiteral("qr token bound to another device");
const QString kAlreadyConfirmed = QStringLiteral("already confirmed qr token");
const QString kAlreadyScanned = QStringLiteral("already scanned qr token");
const QString kWrongFlow = QStringLiteral("invalid qr login mode");
const QString kInvalidRequest = QStringLiteral("invalid request");

// The text is twice as long as the byte count, so the 16 bytes of a QR token give 32 hexadecimal
// characters.
QString randomHex(int bytes) {
  QByteArray b(bytes, Qt::Uninitialized);
  // The buffer starts uninitialized, so a failed fill must not reach the caller; throwing keeps
  // such bytes from becoming a token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), bytes) != 1)
    throw std::runtime_error("no random bytes");
  return QString::fromLatin1(b.toHex());
}

QrResult refused(const QString& reason) { return QrResult{reason, Json()}; }
// The members of `data` are laid over the "ok" object, so one named "status" would replace the
// "ok".
QrResult ok(Json data = Json::object()) {
  Json d = {{"status", "ok"}};
  d.update(data);
  return QrResult{{}, std::move(d)};
}

// The expiry instant itself counts as expired: a QR made at 0 with a lifetime of 120000 is live at
// 119999 and expired at 120000.
bool expired(const QrToken& t, qint64 now) { return now >= t.expiresMs; }
// Rounds up, so a QR that is still live never shows 0: with 1 ms left (1 + 999) / 1000 gives 1,
// with 1500 ms left it gives 2. Past the expiry the result stays at 0.
qint64 secondsLeft(const QrToken& t, qint64 now) {
  return std::max<qint64>(0, (t.expiresMs - now + 999) / 1000);
}

// The device a confirmed QR signs in: the issuing device of a device QR, the requesting device
// of an account QR.
const QrDevice& signingDevice(const QrToken& t) {
  return t.mode == QLatin1String("device") ? t.issuer : t.requester;
}

}  // namespace

Json QrDevice::json() const {
  // A device known only by its OS version also gives the empty object, since empty() does not look
  // at that field.
  if (empty() && platform.isEmpty()) return Json::object();
  return Json{{"device", ss(device)},
              {"platform", ss(platform)},
              {"device_name", ss(deviceName)},
              {"device_model", ss(deviceModel)},
              {"device_os_version", ss(deviceOsVersion)}};
}

QrDevice QrDevice::of(const Json& p) {
  return QrDevice{textOf(p, "device"), textOf(p, "platform"), textOf(p, "device_name"),
                  textOf(p, "device_model"), textOf(p, "device_os_version")};
}

// The pointer leads into the deque. It holds until generate() drops that token from the front or
// clear() empties the store, so it should not be kept across calls.
QrToken* QrStore::find(const QString& text) {
  if (text.isEmpty()) return nullptr;
  for (QrToken& t : tokens_)
    if (t.text == text) return &t;
  return nullptr;
}

QrToken* QrStore::latest(const QString& mode) {
  // generate() appends, so the walk from the back meets the newest token first.
  for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it)
    if (mode.isEmpty() || it->mode == mode) return &*it;
  return nullptr;
}

// Gives a used token the same refusal as an unknown one, so a caller cannot tell them apart.
// Expiry is not checked here: status() answers it with data while the other callers refuse, so
// each caller tests it itself.
QrToken* QrStore::live(const QString& text, QString* refusal) {
  QrToken* t = find(text);
  if (!t || t->state == QLatin1String("used")) {
    *refusal = text.isEmpty() ? kInvalidRequest : kInvalidToken;
    return nullptr;
  }
  return t;
}

QrResult QrStore::generate(const QString& mode, const QString& loginToken, const QrDevice& facts,
                           qint64 now) {
  if (mode != QLatin1String("device") && mode != QLatin1String("account"))
    return refused(kWrongFlow);
  QrToken t;
  t.mode = mode;
  t.issuer = facts;
  if (mode == QLatin1String("account")) {
    // The session is resolved before the token is stored, so a refused request leaves nothing
    // behind. In device mode the login token is ignored and issuerUid stays 0.
    const Session s = accounts_.resolve(loginToken);
    if (!s.account) return refused(s.refusal);
    t.issuerUid = s.account->uid;
  }
  t.text = randomHex(16);
  t.createdMs = now;
  // The expiry is fixed when the QR is made; a later change of lifetimeMs reaches new QRs only.
  t.expiresMs = now + lifetimeMs;
  tokens_.push_back(t);
  // Old QRs go once there are many; a long-running stack keeps the recent ones.
  while (tokens_.size() > 500) tokens_.pop_front();
  return ok(Json{{"qr_token", ss(t.text)}, {"expires_in", lifetimeMs / 1000}});
}

Json QrStore::statusData(const QrToken& t, const Json& device, qint64 now,
                         bool forSigningDevice) const {
  // A used token reads as "confirmed". status() never brings one here, because live() turns it
  // away, but a direct call of scanAs() can.
  const QString state = t.state == QLatin1String("used") ? QStringLiteral("confirmed") : t.state;
  Json data = {
      {"qr_status", ss(state)}, {"qr_device", device}, {"expires_in", secondsLeft(t, now)}};
  if (forSigningDevice && state == QLatin1String("confirmed")) {
    // The signing-in device learns here whether it must replace one of the account's devices.
    const Account* account = accounts_.byUid(t.confirmedUid);
    // An account that no longer exists counts as not limited, so the answer then holds false and
    // an empty list; both members are present whenever the state is "confirmed".
    const bool limited = account && !accounts_.hasFreeSlot(*account, signingDevice(t).device);
    data["link_required"] = limited;
    data["tokens"] = limited ? accounts_.tokenList(*account) : Json::array();
  }
  return data;
}

QrResult QrStore::status(const QString& qrToken, const QString& role, const QString& loginToken,
                         const QrDevice& facts, qint64 now) {
  QString refusal;
  QrToken* t = live(qrToken, &refusal);
  if (!t) return refused(refusal);
  if (!role.isEmpty() && role != QLatin1String("issuer")) return refused(kInvalidRequest);
  // Comes before the role, session and device checks, so whoever names an expired QR gets this
  // "ok" answer and not a refusal.
  if (expired(*t, now))
    return ok(Json{{"qr_status", "expired"}, {"qr_device", Json::object()}, {"expires_in", 0}});

  if (role == QLatin1String("issuer")) {
    // The mode is checked before the session: an issuer's question about a device QR is refused as
    // the wrong flow whatever its login token is.
    if (t->mode != QLatin1String("account")) return refused(kWrongFlow);
    const Session s = accounts_.resolve(loginToken);
    if (!s.account) return refused(s.refusal);
    if (s.account->uid != t->issuerUid) return refused(kBound);
    return ok(statusData(*t, t->requester.json(), now, false));
  }

  if (t->mode == QLatin1String("device")) {
    if (!loginToken.isEmpty()) {
      // A signed-in device looking at a device QR before it confirms: it learns which device
      // asks, and the QR is its own to confirm from now on.
      const Session s = accounts_.resolve(loginToken);
      if (!s.account) return refused(s.refusal);
      return scanAs(*t, *s.account, now);
    }
    // Without a login token only the issuing device may ask, and it gets an empty "qr_device"
    // since it would only see itself.
    if (facts.device != t->issuer.device) return refused(kBound);
    return ok(statusData(*t, Json::object(), now, true));
  }

  // Must come before the requester check: a rejection blanks the requester, so the rejected device
  // would otherwise be told the QR is bound to another device.
  if (t->declinedDevices.contains(facts.device))
    return ok(Json{{"qr_status", "declined"},
                   {"qr_device", Json::object()},
                   {"expires_in", secondsLeft(*t, now)}});
  // The empty() test matters while nobody has asked to sign in: a caller that sends no device
  // would otherwise equal the blank requester.
  if (t->requester.empty() || facts.device != t->requester.device) return refused(kBound);
  return ok(statusData(*t, t->issuer.json(), now, true));
}

// Can be repeated by the same account, which is what polling status() does: only a "pending" QR
// changes, and a later state is reported as it stands.
QrResult QrStore::scanAs(QrToken& t, Account& account, qint64 now) {
  if (t.mode != QLatin1String("device")) return refused(kWrongFlow);
  if (expired(t, now)) return refused(kExpired);
  // A scannerUid of 0 means that no account has scanned yet; the first one to do so keeps the QR.
  if (t.scannerUid != 0 && t.scannerUid != account.uid) return refused(kAlreadyScanned);
  if (t.state == QLatin1String("pending")) {
    t.scannerUid = account.uid;
    t.state = QStringLiteral("scanned");
  }
  return ok(statusData(t, t.issuer.json(), now, false));
}

QrResult QrStore::loginRequest(const QString& qrToken, const QrDevice& facts, qint64 now) {
  QString refusal;
  QrToken* t = live(qrToken, &refusal);
  if (!t) return refused(refusal);
  if (expired(*t, now)) return refused(kExpired);
  if (t->mode != QLatin1String("account")) return refused(kWrongFlow);
  if (t->state == QLatin1String("confirmed")) return refused(kAlreadyConfirmed);
  if (t->declinedDevices.contains(facts.device)) return refused(kBound);
  // The same device may ask again and so refresh its facts; a second device has to wait until the
  // issuer rejects the first.
  if (!t->requester.empty() && t->requester.device != facts.device) return refused(kAlreadyScanned);
  t->requester = facts;
  t->state = QStringLiteral("scanned");
  return ok();
}

QrResult QrStore::confirm(const QString& qrToken, const QString& loginToken, const QString& action,
                          qint64 now) {
  QString refusal;
  QrToken* t = live(qrToken, &refusal);
  if (!t) return refused(refusal);
  const Session s = accounts_.resolve(loginToken);
  if (!s.account) return refused(s.refusal);
  return confirmAs(*t, *s.account, action, now);
}

// Expects a resolved account but repeats the "used" check, because the control can call it without
// passing through live(). An empty action counts as "approve".
QrResult QrStore::confirmAs(QrToken& t, Account& account, const QString& action, qint64 now) {
  if (!action.isEmpty() && action != QLatin1String("approve") && action != QLatin1String("reject"))
    return refused(kInvalidRequest);
  if (t.state == QLatin1String("used")) return refused(kInvalidToken);
  if (expired(t, now)) return refused(kExpired);
  if (t.state == QLatin1String("confirmed")) return refused(kAlreadyConfirmed);
  if (!account.active) return refused(QStringLiteral("not active user"));
  const bool reject = action == QLatin1String("reject");

  if (t.mode == QLatin1String("device")) {
    // Only a device QR takes the state "declined", and it is final; a rejected account QR goes
    // back to "pending".
    if (t.state == QLatin1String("declined")) return refused(kInvalidToken);
    if (t.scannerUid != 0 && t.scannerUid != account.uid) return refused(kAlreadyScanned);
    // An earlier scan is not required: an account that confirms a "pending" device QR becomes its
    // scanner here.
    t.scannerUid = account.uid;
    if (reject) {
      t.state = QStringLiteral("declined");
    } else {
      t.state = QStringLiteral("confirmed");
      t.confirmedUid = account.uid;
    }
    return ok(Json{{"qr_device", t.issuer.json()}});
  }

  if (account.uid != t.issuerUid) return refused(kBound);
  if (t.requester.empty()) return refused(QStringLiteral("unscanned qr token"));
  // Taken before a rejection blanks the requester, so the answer still names the device that was
  // turned away.
  const Json device = t.requester.json();
  if (reject) {
    // The rejected device is told "declined"; the QR stays up for another device.
    t.declinedDevices << t.requester.device;
    // The blank requester lets loginRequest() accept another device, while declinedDevices keeps
    // this one out.
    t.requester = QrDevice{};
    t.state = QStringLiteral("pending");
  } else {
    t.state = QStringLiteral("confirmed");
    t.confirmedUid = t.issuerUid;
  }
  return ok(Json{{"qr_device", device}});
}

// Redeems a confirmed QR for the bound device. The account comes from confirmedUid and not from
// the request, and its standing is checked again because it may have changed since the
// confirmation.
QrResult QrStore::signIn(const QString& qrToken, qint64 replacing, const DeviceFacts& facts,
                         qint64 now) {
  QString refusal;
  QrToken* t = live(qrToken, &refusal);
  if (!t) return refused(refusal);
  if (expired(*t, now)) return refused(kExpired);
  if (t->state != QLatin1String("confirmed"))
    return refused(QStringLiteral("unconfirmed qr token"));
  if (facts.device != signingDevice(*t).device) return refused(kBound);
  Account* account = accounts_.byUid(t->confirmedUid);
  if (!account) return refused(kInvalidToken);
  if (!account->active) return refused(QStringLiteral("not active user"));
  if (account->suspicious) return refused(QStringLiteral("suspicious activity"));
  // This refusal leaves the QR "confirmed", so until it expires the device can try again, naming
  // in `replacing` one of the listed tokens.
  if (!accounts_.hasFreeSlot(*account, facts.device, replacing)) {
    QrResult r = refused(QStringLiteral("invalid link"));
    r.extra["tokens"] = accounts_.tokenList(*account);
    return r;
  }
  if (replacing > 0) accounts_.removeToken(*account, replacing);
  const QString text = accounts_.signIn(*account, facts);
  // Set only after the sign-in went through; from here on live() refuses the QR, which makes it
  // good for one login.
  t->state = QStringLiteral("used");
  // Reads the new login token as the last of the account's tokens, so accounts_.signIn must leave
  // it there.
  return QrResult{{}, accounts_.userData(*account, &account->tokens.back(), text, true)};
}

// "expired" is worked out for display and hides the stored state, except for a used QR. Accounts
// that are not found show as null.
Json QrStore::describe(qint64 now) const {
  Json list = Json::array();
  for (const QrToken& t : tokens_) {
    const Account* confirmed = accounts_.byUid(t.confirmedUid);
    const Account* issuer = accounts_.byUid(t.issuerUid);
    const Account* scanner = accounts_.byUid(t.scannerUid);
    Json declined = Json::array();
    for (const QString& d : t.declinedDevices) declined.push_back(ss(d));
    list.push_back(Json{
        {"qr_token", ss(t.text)},
        {"mode", ss(t.mode)},
        {"state", ss(expired(t, now) && t.state != QLatin1String("used") ? QStringLiteral("expired")
                                                                         : t.state)},
        {"expires_in", secondsLeft(t, now)},
        {"issuer", t.issuer.json()},
        {"issuer_account", issuer ? Json(ss(issuer->name)) : Json()},
        {"requester", t.requester.json()},
        {"declined_devices", declined},
        {"scanner_account", scanner ? Json(ss(scanner->name)) : Json()},
        {"confirmed_account", confirmed ? Json(ss(confirmed->name)) : Json()}});
  }
  return Json{{"expires_in", lifetimeMs / 1000}, {"tokens", list}};
}

}  // namespace devstack

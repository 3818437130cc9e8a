#pragma once
// QR sign-in of the development backend: the QR tokens and their state machine, in both
// directions, shared by the API paths (api_qr.cpp) and the control that plays the second
// device.
//
// A device QR ("device" mode) is shown by the device that wants to sign in; a signed-in device
// scans it (asking its status with its login token binds it to that account: "scanned"), then
// approves ("confirmed") or rejects ("declined", final). An account QR ("account" mode) is shown
// by a signed-in device (the issuer); the device that wants to sign in scans it and sends a
// login request ("scanned", bound to that device), the issuer approves ("confirmed") or rejects
// (that device is declined; the QR waits for another). A confirmed QR signs in the bound device
// once, into the confirming account, with the device limit of a password sign-in; then it is
// used up. Every QR expires `expires_in` seconds after it was made.
//
// Who may ask what: the issuer's status only with the issuer's login token; a plain status only
// from the bound device (the issuing device of a device QR, the requesting device of an account
// QR); anyone else gets "qr token bound to another device". One account never confirms or uses
// another account's QR, and a QR never signs a device into an account it was not confirmed for.

#include "accounts.h"
#include "json.h"

#include <QString>
#include <QStringList>

#include <deque>

namespace devstack {

// The facts of a device as the QR requests carry them (and "qr_device" shows them).
struct QrDevice {
  QString device, platform, deviceName, deviceModel, deviceOsVersion;
  bool empty() const { return device.isEmpty() && deviceName.isEmpty() && deviceModel.isEmpty(); }
  Json json() const;
  static QrDevice of(const Json& params);
};

struct QrToken {
  QString text;
  QString mode;  // "device" or "account"
  QString state =
      QStringLiteral("pending");  // "pending", "scanned", "confirmed", "declined", "used"
  qint64 createdMs = 0, expiresMs = 0;
  QrDevice issuer;              // the device that made it
  qint64 issuerUid = 0;         // account mode: the account that shows it
  QrDevice requester;           // account mode: the device that asked to sign in
  QStringList declinedDevices;  // account mode: devices the issuer rejected
  qint64 scannerUid = 0;        // device mode: the account that scanned it
  qint64 confirmedUid = 0;      // the account a confirmed QR signs into
};

// What an operation answers: a refusal reason, or the data of an "ok" answer.
struct QrResult {
  QString refusal;
  Json data;
  Json extra = Json::object();  // members a refusal carries besides its reason ("tokens")
};

class QrStore {
 public:
  explicit QrStore(AccountStore& accounts) : accounts_(accounts) {}

  qint64 lifetimeMs = 120000;

  QrResult generate(const QString& mode, const QString& loginToken, const QrDevice& facts,
                    qint64 now);
  QrResult status(const QString& qrToken, const QString& role, const QString& loginToken,
                  const QrDevice& facts, qint64 now);
  QrResult loginRequest(const QString& qrToken, const QrDevice& facts, qint64 now);
  QrResult confirm(const QString& qrToken, const QString& loginToken, const QString& action,
                   qint64 now);
  // The QR sign-in: the user record with the new login token, or the refusal.
  QrResult signIn(const QString& qrToken, qint64 replacing, const DeviceFacts& facts, qint64 now);

  // The second device of the control, acting as `account` (device mode) or as the issuer.
  QrResult scanAs(QrToken& token, Account& account, qint64 now);
  QrResult confirmAs(QrToken& token, Account& account, const QString& action, qint64 now);
  void expire(QrToken& token, qint64 now) { token.expiresMs = std::min(token.expiresMs, now); }

  QrToken* find(const QString& text);
  // The most recent QR (of a mode when given).
  QrToken* latest(const QString& mode);
  Json describe(qint64 now) const;
  void clear() { tokens_.clear(); }

 private:
  // The QR, or the refusal for a text that names none (or one used up).
  QrToken* live(const QString& text, QString* refusal);
  Json statusData(const QrToken& t, const Json& device, qint64 now, bool forSigningDevice) const;

  AccountStore& accounts_;
  std::deque<QrToken> tokens_;
};

}  // namespace devstack

#pragma once
// QR sign-in, both ways: a device that wants to sign in shows a device QR that a signed-in
// device scans and approves, or scans the account QR that a signed-in device shows and asks to
// sign in with it. The backend requests, the user-state operations on top of them and what
// every page of the QR sign-in shares (the scanned text's token, the requesting device's name).
//
// The requests throw ApiException for a transport "error" and AccountRefusal with
// `qrLoginErrorText` of the reason for a refusal. The operations report a failure through
// UserModel::handleApiError (as every user call does) and then throw it, except where noted.

#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;
class UserModel;

// A new QR: its token (the code's whole text) and its lifetime in seconds (none: the server
// named none).
struct QrCode {
  QString token;
  std::optional<int> expiresIn;
};

// One status answer.
struct QrStatus {
  enum class Kind { pending, scanned, confirmed, expired, declined };
  Kind kind = Kind::pending;     // an unknown status (or "scanned" without a device map) is pending
  Json device = Json::object();  // "scanned": the requesting device's "qr_device" map
  bool linkRequired = false;     // "confirmed": no free device slot, one must go
  Json tokens = Json::array();   // "confirmed": the account's login tokens
};

// POST "/api/v3/user/qr/generate": "mode" "account" with "token" when a login token is given,
// else "device"; the device facts. A token none when the answer names none (or an empty one).
QCoro::Task<std::optional<QrCode>> requestQrToken(BackendApiClient& api,
                                                  std::optional<QString> loginToken);
// POST "/api/v3/user/qr/status": "qr_token", "role" when given, "token" when not empty, the
// request tags. The refusal "qr token bound to another device" is the status "declined".
QCoro::Task<QrStatus> requestQrStatus(BackendApiClient& api, QString qrToken,
                                      std::optional<QString> role, QString loginToken);
// POST "/api/v3/user/qr/login-request": "qr_token" and the device facts.
QCoro::Task<> requestQrLogin(BackendApiClient& api, QString qrToken);
// POST "/api/v3/user/qr/confirm": "qr_token", "token", "action" when given ("approve",
// "reject"). The confirmed device's "qr_device" map (empty when the answer holds none).
QCoro::Task<Json> requestQrConfirm(BackendApiClient& api, QString qrToken, QString loginToken,
                                   std::optional<QString> action);

// A new QR for this device ("device") or, signed in and asked for, for the account
// ("account"). None after a failure (reported, not thrown) or without a token in the answer.
QCoro::Task<std::optional<QrCode>> createQrToken(UserModel& state, bool accountMode);
// One status request, as the issuer (role "issuer" with the login token) or as the device that
// is to be signed in. None after a failure (reported without notifying, not thrown).
QCoro::Task<std::optional<QrStatus>> pollQrStatus(UserModel& state, QString qrToken, bool asIssuer);
// The status of a device QR asked by the signed-in device that scanned it (with its login
// token): binds the code to the account and names the device that shows it. Throws.
QCoro::Task<QrStatus> inspectScannedQr(UserModel& state, QString qrToken);
// Asks the backend to sign this device in with a scanned account QR. Throws.
QCoro::Task<> sendQrLoginRequest(UserModel& state, QString qrToken);
// Approves or rejects the sign-in of a QR with the current login token: the device map. Throws.
QCoro::Task<Json> confirmQrLogin(UserModel& state, QString qrToken, std::optional<QString> action);
// Signs in with a confirmed QR (replacing the login token `tokenId` when given), then loads the
// status with the device list: the adopted record. The in-flight rule of the password sign-in.
QCoro::Task<UserRecord> signInWithQr(UserModel& state, QString qrToken,
                                     std::optional<QString> tokenId);

// Whether QR sign-in is offered: the remote "qr_login_status" read as a truth value; true when
// the key is missing or null.
bool isQrLoginEnabled();

// The longest scanned text that is read at all.
inline constexpr int kMaxScannedText = 512;
// The QR token of a scanned text: its "qr_token" query parameter when it is a link with a
// query, else its "token" parameter, else the text itself. None for a text that is empty, over
// kMaxScannedText characters or holds control characters (it is never sent). A link is only
// read, never opened.
std::optional<QString> scannedQrToken(const QString& raw);

// Asks the user whether the device of a "qr_device" map may sign in to the account: the
// dialog "qr_allow_title" with "qr_allow_message" naming it (as plain text; "unknown_device"
// for a nameless one), which only its buttons close. True only for "confirm".
QCoro::Task<bool> askQrApproval(Json device);

// One line naming a device of a "qr_device" map: the trimmed "device_model", with the trimmed
// "platform" in parentheses when both are there, else whichever is there; empty without both.
QString describeQrDevice(const Json& device);

}  // namespace app
